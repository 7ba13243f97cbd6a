// The syscall layer: the status and the text of each kind of failure, writes that finish
// however the kernel splits them, calls that go on after a signal; and four-character codes
// as people read them.
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChildProcesses.h"
#include "FourCC.h"
#include "Interrupts.h"
#include "Sys.h"

namespace {

namespace sys = kivel::platform::sys;
using kivel::platform::FourCCForm;
using kivel::platform::FourCCText;
using kivel::test::InterruptingSignal;

TEST(Sys, FailuresNameTheirCallAndMapErrno)
{
    kivel::test::TempDir dir("kivel-sys");
    const std::string missing = dir.Path() + "/missing";
    const std::string file = dir.Path() + "/file";
    sys::UniqueFd created;
    ASSERT_EQ(sys::Open(file.c_str(), O_WRONLY | O_CREAT, &created, 0600), B_OK);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    sys::UniqueFd hungUp(sockets[0]);
    ::close(sockets[1]);

    struct Case {
        const char* name;
        std::function<status_t()> call;
        status_t status;
        std::string text;
    } cases[] = {
        {"open of a missing path",
         [&] { sys::UniqueFd fd; return sys::Open(missing.c_str(), O_RDONLY, &fd); },
         B_ENTRY_NOT_FOUND, "open(" + missing + "): No such file or directory"},
        {"a directory opened for writing",
         [&] { sys::UniqueFd fd; return sys::Open(dir.Path().c_str(), O_WRONLY, &fd); },
         B_IS_A_DIRECTORY, "open(" + dir.Path() + "): Is a directory"},
        {"a file taken for a directory",
         [&] { struct stat st; return sys::Stat((file + "/x").c_str(), &st); },
         B_NOT_A_DIRECTORY, "stat(" + file + "/x): Not a directory"},
        {"mkdir of an existing directory", [&] { return sys::Mkdir(dir.Path().c_str(), 0700); },
         B_FILE_EXISTS, "mkdir(" + dir.Path() + "): File exists"},
        {"rename of a missing file",
         [&] { return sys::Rename(missing.c_str(), file.c_str()); },
         B_ENTRY_NOT_FOUND, "rename(" + missing + ", " + file + "): No such file or directory"},
        {"read of no descriptor",
         [&] { char c; size_t done; return sys::Read(-1, &c, 1, &done); },
         B_FILE_ERROR, "read(fd -1): Bad file descriptor"},
        // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
        {"send to a peer that hung up",
         [&] { size_t done; return sys::Send(hungUp.Get(), "x", 1, 0, &done); },
         B_BUSTED_PIPE, "send(fd " + std::to_string(hungUp.Get()) + "): Broken pipe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.status) << c.name;
        EXPECT_EQ(sys::LastError().status, c.status) << c.name;
        EXPECT_EQ(sys::ErrorText(), c.text) << c.name;
    }
}

TEST(Sys, AnswersThatAreNoFailuresLeaveTheLastErrorAlone)
{
    sys::UniqueFd fd;
    ASSERT_EQ(sys::Open("/nonexistent-kivel-path", O_RDONLY, &fd), B_ENTRY_NOT_FOUND);
    const std::string text = sys::ErrorText();

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    sys::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    char c;
    size_t done = 1;
    EXPECT_EQ(sys::Read(readEnd.Get(), &c, 1, &done), B_WOULD_BLOCK);
    EXPECT_EQ(done, 0u);
    pollfd item{readEnd.Get(), POLLIN, 0};
    int ready = -1;
    EXPECT_EQ(sys::Poll(&item, 1, 0, &ready), B_TIMED_OUT);
    EXPECT_EQ(ready, -1); // untouched
    EXPECT_EQ(sys::ErrorText(), text);
}

// A reader that takes the bytes a little at a time and, before each read, interrupts the
// writer, which is then blocked on the full pipe: the kernel hands back short counts and
// EINTR, and the write must still deliver every byte, in order.
TEST(Sys, WriteFullyWritesEverythingToASlowReader)
{
    InterruptingSignal interrupting;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    sys::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);

    const pthread_t writer = ::pthread_self();
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        while (true) {
            interrupting.Interrupt(writer);
            size_t got;
            if (sys::Read(readEnd.Get(), buffer, sizeof buffer, &got) != B_OK || got == 0)
                break;
            received.append(buffer, got);
        }
    });
    size_t done = 0;
    status_t status = sys::WriteFully(writeEnd.Get(), data.data(), data.size(), &done);
    writeEnd.Reset();
    reader.join();

    EXPECT_EQ(status, B_OK);
    EXPECT_EQ(done, data.size());
    EXPECT_GT(interrupting.Handled(), 0);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(Sys, ReadGoesOnAfterASignal)
{
    InterruptingSignal interrupting;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    sys::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);

    // Each signal waits for the one before it to be handled, so the later ones find the reader
    // blocked in read(2) with nothing else to do; only then does the data come.
    const pthread_t target = ::pthread_self();
    std::thread interrupter([&] {
        for (int sent = 1; sent <= 5; ++sent) {
            interrupting.Interrupt(target);
            while (interrupting.Handled() < sent)
                std::this_thread::yield();
        }
        size_t done;
        sys::WriteFully(writeEnd.Get(), "hello", 5, &done);
    });
    char buffer[16];
    size_t got = 0;
    status_t status = sys::ReadFully(readEnd.Get(), buffer, 5, &got);
    interrupter.join();

    EXPECT_EQ(status, B_OK);
    EXPECT_EQ(std::string(buffer, got), "hello");
    EXPECT_EQ(interrupting.Handled(), 5);
}

TEST(FourCC, TextInEachForm)
{
    struct Case {
        uint32 code;
        FourCCForm form;
        const char* text;
    } cases[] = {
        {'FACT', FourCCForm::kQuoted, "'FACT'"},
        {'ab c', FourCCForm::kQuoted, "'ab c'"},          // a space is a character like any
        {0x01020304, FourCCForm::kQuoted, "0x01020304"}, // control bytes
        {0x46414300, FourCCForm::kQuoted, "0x46414300"}, // "FAC" and a zero byte
        {0x464143ff, FourCCForm::kQuoted, "0x464143ff"}, // beyond ASCII
        {0x4641437f, FourCCForm::kQuoted, "0x4641437f"}, // DEL
        {0, FourCCForm::kQuoted, "0x00000000"},
        {'MIMS', FourCCForm::kBare, "MIMS"},
        {0x01020304, FourCCForm::kBare, "0x01020304"},
        {'RSLT', FourCCForm::kQuotedAndHex, "'RSLT' 0x52534c54"},
        {0x01020304, FourCCForm::kQuotedAndHex, "0x01020304"},
        {'FACT', FourCCForm::kHex, "0x46414354"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FourCCText(c.code, c.form), c.text) << c.text;
}

} // namespace
