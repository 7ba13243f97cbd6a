// Typed attributes on Linux xattrs: round trips, values from other tools, error codes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Entry.h"
#include "File.h"
#include "Fixture.h"
#include "Interrupts.h"
#include "Node.h"
#include "TypeConstants.h"

namespace {

using kivel::test::TempVolume;

// Reads past the kit, straight from the kernel, so the name needs its full "user." prefix. Any
// failure gives "<missing>", including a value larger than the buffer.
std::string RawXattr(const std::string& path, const char* name)
{
    char buffer[1024];
    ssize_t size = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
    return size < 0 ? "<missing>" : std::string(buffer, static_cast<size_t>(size));
}

// Continues from wherever the node's enumeration stands and does not rewind. A second call on the
// same node therefore gives an empty list until RewindAttrs is called.
std::vector<std::string> AttrNames(BNode& node)
{
    std::vector<std::string> names;
    char name[B_ATTR_NAME_LENGTH];
    while (node.GetNextAttrName(name) == B_OK)
        names.emplace_back(name);
    return names;
}

TEST(Attributes, RoundTripKeepsBytesAndType)
{
    TempVolume volume;
    std::string path = volume.MakeFile("node");
    int32 count = -7;
    // Needs more than 32 bits, so a value cut to an int32 would not survive the comparison.
    int64 big = 1LL << 40;
    double ratio = 0.25;
    const char raw[] = {'\0', 'a', '\0', 'b'};
    // The lengths include the terminating zero, as 6 for "hello". The last two types have no
    // readable four-letter form in the bookkeeping: 'ab c' is 0x61622063 and is recorded as that
    // number. The last name holds a percent sign and a newline, which must be escaped as %25 and
    // %0A because the record keeps one attribute to a line.
    struct Case {
        const char* name;
        type_code type;
        std::string bytes;
    } cases[] = {
        {"text", B_STRING_TYPE, std::string("hello", 6)},
        {"BEOS:TYPE", B_MIME_STRING_TYPE, std::string("application/x-BMessageProtocol", 31)},
        {"count", B_INT32_TYPE, std::string(reinterpret_cast<char*>(&count), sizeof count)},
        {"big", B_INT64_TYPE, std::string(reinterpret_cast<char*>(&big), sizeof big)},
        {"ratio", B_DOUBLE_TYPE, std::string(reinterpret_cast<char*>(&ratio), sizeof ratio)},
        {"blob", B_RAW_TYPE, std::string(raw, sizeof raw)},
        {"odd code", 0x01020304, "x"},
        {"100%\nsure", 'ab c', "y"},
    };
    {
        // The writing node lives only in this block, so the checks below cannot be answered from
        // anything it kept in memory.
        BNode node(path.c_str());
        ASSERT_EQ(node.InitCheck(), B_OK);
        for (const Case& c : cases)
            ASSERT_EQ(node.WriteAttr(c.name, c.type, 0, c.bytes.data(), c.bytes.size()),
                      static_cast<ssize_t>(c.bytes.size())) << c.name;
    }
    // A fresh node sees what was written, bytes verbatim in the xattrs.
    BNode node(path.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        ASSERT_EQ(node.ReadAttr(c.name, c.type, 0, buffer, sizeof buffer), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes);
        attr_info info;
        ASSERT_EQ(node.GetAttrInfo(c.name, &info), B_OK);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.size, static_cast<off_t>(c.bytes.size()));
        EXPECT_EQ(RawXattr(path, (std::string("user.") + c.name).c_str()), c.bytes);
    }
    // The bookkeeping is readable text and leaves strings out.
    EXPECT_EQ(RawXattr(path, "user.kivel.types"),
              "MIMS BEOS:TYPE\nLONG count\nLLNG big\nDBLE ratio\nRAWT blob\n0x01020304 odd code\n"
              "0x61622063 100%25%0Asure\n");
    // The names come back unescaped and in byte order: digits, then capitals, then small letters.
    // "text" is listed although it has no line in the bookkeeping, and the bookkeeping itself is
    // not listed.
    EXPECT_EQ(AttrNames(node), (std::vector<std::string>{"100%\nsure", "BEOS:TYPE", "big", "blob",
                                                         "count", "odd code", "ratio", "text"}));
}

TEST(Attributes, ValueFromSetfattrReadsAsStringWithoutZero)
{
    TempVolume volume;
    std::string path = volume.MakeFile("plain");
    // Needs the setfattr program on the machine. It stores just the three bytes of "foo", with no
    // terminating zero and no type.
    std::string command = "setfattr -n user.X -v foo '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    BNode node(path.c_str());
    attr_info info;
    ASSERT_EQ(node.GetAttrInfo("X", &info), B_OK);
    EXPECT_EQ(info.type, static_cast<uint32>(B_STRING_TYPE));
    EXPECT_EQ(info.size, 3);
    char buffer[255];
    // The filler shows where the read stopped: a fourth byte written by the kit, such as an added
    // zero, would replace the '#'.
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(node.ReadAttr("X", B_STRING_TYPE, 0, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 4), "foo#"); // the value ends where its bytes end
    EXPECT_EQ(AttrNames(node), std::vector<std::string>{"X"});
    // Reading and listing a foreign attribute must not create any bookkeeping for it.
    EXPECT_EQ(RawXattr(path, "user.kivel.types"), "<missing>");
}

TEST(Attributes, ReadIgnoresTypeAndHonoursOffsetAndLength)
{
    TempVolume volume;
    BNode node(volume.MakeFile("node").c_str());
    // Four different bytes, so a read from the wrong offset cannot match by accident.
    int32 value = 0x41424344;
    ASSERT_EQ(node.WriteAttr("n", B_INT32_TYPE, 0, &value, sizeof value), 4);
    char buffer[8] = {};
    // The platform never selected by type on reading; neither does the kit.
    EXPECT_EQ(node.ReadAttr("n", B_STRING_TYPE, 0, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::memcmp(buffer, &value, 4), 0);
    // Offset 1 and length 2 select the middle two of the four bytes. The length limits the read
    // even though more bytes follow.
    EXPECT_EQ(node.ReadAttr("n", B_INT32_TYPE, 1, buffer, 2), 2);
    EXPECT_EQ(std::memcmp(buffer, reinterpret_cast<char*>(&value) + 1, 2), 0);
    // Starting exactly at the end, or far beyond it, is an empty read and not an error.
    EXPECT_EQ(node.ReadAttr("n", B_INT32_TYPE, 4, buffer, sizeof buffer), 0);
    EXPECT_EQ(node.ReadAttr("n", B_INT32_TYPE, 100, buffer, sizeof buffer), 0);
}

TEST(Attributes, WriteAtZeroReplacesAndLaterOffsetPads)
{
    TempVolume volume;
    std::string path = volume.MakeFile("node");
    BNode node(path.c_str());
    ASSERT_EQ(node.WriteAttr("s", B_STRING_TYPE, 0, "longer value", 13), 13);
    // A shorter write at offset 0 must leave no tail: 6 bytes remain of the earlier 13.
    ASSERT_EQ(node.WriteAttr("s", B_STRING_TYPE, 0, "short", 6), 6);
    EXPECT_EQ(RawXattr(path, "user.s"), std::string("short", 6));
    // The value is 6 bytes long and the write starts at 8, so bytes 6 and 7 are filled with zeros
    // and the total is 10. Of the three zeros expected below, the first is the one that ended
    // "short".
    ASSERT_EQ(node.WriteAttr("s", B_RAW_TYPE, 8, "zz", 2), 2);
    EXPECT_EQ(RawXattr(path, "user.s"), std::string("short\0\0\0zz", 10));
}

TEST(Attributes, TypesFollowRewritesAndRemovals)
{
    TempVolume volume;
    std::string path = volume.MakeFile("node");
    BNode node(path.c_str());
    int32 value = 1;
    ASSERT_EQ(node.WriteAttr("a", B_INT32_TYPE, 0, &value, 4), 4);
    ASSERT_EQ(node.WriteAttr("b", B_INT32_TYPE, 0, &value, 4), 4);
    // Rewritten as a string, "a" loses its line.
    ASSERT_EQ(node.WriteAttr("a", B_STRING_TYPE, 0, "x", 2), 2);
    attr_info info;
    ASSERT_EQ(node.GetAttrInfo("a", &info), B_OK);
    EXPECT_EQ(info.type, static_cast<uint32>(B_STRING_TYPE));
    // Strings are the default type and need no line, so only "b" is left in the record.
    EXPECT_EQ(RawXattr(path, "user.kivel.types"), "LONG b\n");
    // Removing the last typed attribute removes the bookkeeping.
    ASSERT_EQ(node.RemoveAttr("b"), B_OK);
    EXPECT_EQ(RawXattr(path, "user.kivel.types"), "<missing>");
    EXPECT_EQ(node.RemoveAttr("b"), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(AttrNames(node), std::vector<std::string>{"a"}); // taken at the first call
    // The enumeration stays at its end until it is rewound.
    EXPECT_EQ(AttrNames(node), std::vector<std::string>{});
    ASSERT_EQ(node.RewindAttrs(), B_OK);
    EXPECT_EQ(AttrNames(node), std::vector<std::string>{"a"});
}

TEST(Attributes, ErrorsMapToPlatformCodes)
{
    TempVolume volume;
    std::string path = volume.MakeFile("node");
    std::string unreadable = volume.MakeFile("unreadable");
    ::chmod(unreadable.c_str(), 0);
    BNode open(path.c_str());
    // A node that was never set has its own InitCheck code, B_NO_INIT, yet attribute calls on it
    // give B_FILE_ERROR, the same as for a file that failed to open.
    BNode unset;
    BFile missingFile(volume.Path("nothing-here").c_str(), B_READ_ONLY);
    BFile unreadableFile(unreadable.c_str(), B_READ_ONLY);
    std::string longName(251, 'n'); // "user." makes it 256 bytes, past the kernel's 255

    EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
    EXPECT_EQ(missingFile.InitCheck(), B_ENTRY_NOT_FOUND);
    if (::geteuid() != 0) { // root reads everything
        EXPECT_EQ(unreadableFile.InitCheck(), B_PERMISSION_DENIED);
    }

    char buffer[16];
    // Recognisable values, so that a failing GetAttrInfo that writes to the structure is noticed
    // after the loop.
    attr_info info{0x12345678, 99};
    // Reading, asking for information and removing must agree on the code in each row, so one
    // expected value serves all three. The bookkeeping name is treated as absent here, while
    // writing to it is refused further down.
    struct Case {
        const char* what;
        BNode* node;
        const char* name;
        status_t expected;
    } cases[] = {
        {"missing attribute", &open, "absent", B_ENTRY_NOT_FOUND},
        {"bookkeeping is no attribute", &open, "kivel.types", B_ENTRY_NOT_FOUND},
        {"null name", &open, nullptr, B_BAD_VALUE},
        {"empty name", &open, "", B_BAD_VALUE},
        {"name too long", &open, longName.c_str(), B_NAME_TOO_LONG},
        {"node never set", &unset, "a", B_FILE_ERROR},
        {"file that does not exist", &missingFile, "a", B_FILE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.node->ReadAttr(c.name, B_STRING_TYPE, 0, buffer, sizeof buffer), c.expected);
        EXPECT_EQ(c.node->GetAttrInfo(c.name, &info), c.expected);
        EXPECT_EQ(c.node->RemoveAttr(c.name), c.expected);
    }
    EXPECT_EQ(info.type, 0x12345678u); // untouched on failure
    EXPECT_EQ(info.size, 99);
    // For root the open succeeds despite the mode, so there is no failed file to test.
    if (::geteuid() != 0) {
        EXPECT_EQ(unreadableFile.ReadAttr("a", B_STRING_TYPE, 0, buffer, sizeof buffer), B_FILE_ERROR);
    }

    EXPECT_EQ(open.WriteAttr("kivel.types", B_STRING_TYPE, 0, "x", 1), B_NOT_ALLOWED);
    EXPECT_EQ(unset.WriteAttr("a", B_STRING_TYPE, 0, "x", 1), B_FILE_ERROR);
    EXPECT_EQ(open.WriteAttr("a", B_STRING_TYPE, -1, "x", 1), B_BAD_VALUE);
    // "a" was never stored on this node, as both writes to that name fail. Getting B_BAD_VALUE and
    // not B_ENTRY_NOT_FOUND shows that the null buffer is checked before the attribute is looked
    // up.
    EXPECT_EQ(open.ReadAttr("a", B_STRING_TYPE, 0, nullptr, 4), B_BAD_VALUE);
    EXPECT_EQ(open.GetNextAttrName(nullptr), B_BAD_VALUE);
    EXPECT_EQ(unset.GetNextAttrName(buffer), B_FILE_ERROR);
}

TEST(Files, OpenModesAndData)
{
    TempVolume volume;
    std::string existing = volume.MakeFile("existing", "abc");
    std::string fresh = volume.Path("fresh");
    // The order of the rows matters: "fresh" must still be missing in the second row, and the last
    // row creates it for the code after the loop.
    struct Case {
        const char* what;
        std::string path;
        uint32 mode;
        status_t expected;
    } cases[] = {
        {"read an existing file", existing, B_READ_ONLY, B_OK},
        {"read a missing file", fresh, B_READ_ONLY, B_ENTRY_NOT_FOUND},
        {"a directory", volume.Root(), B_READ_ONLY, B_IS_A_DIRECTORY},
        {"must not exist but does", existing, B_WRITE_ONLY | B_CREATE_FILE | B_FAIL_IF_EXISTS, B_FILE_EXISTS},
        {"an unknown mode", existing, 0x3, B_BAD_VALUE},
        {"an unknown flag", existing, B_READ_ONLY | 0x10000, B_BAD_VALUE},
        {"create", fresh, B_READ_WRITE | B_CREATE_FILE, B_OK},
    };
    for (const Case& c : cases) {
        BFile file(c.path.c_str(), c.mode);
        EXPECT_EQ(file.InitCheck(), c.expected) << c.what;
    }

    BFile writer(fresh.c_str(), B_WRITE_ONLY | B_ERASE_FILE);
    ASSERT_EQ(writer.InitCheck(), B_OK);
    EXPECT_EQ(writer.Write("hello", 5), 5);
    char buffer[16];
    // The access mode is checked on each call, so a write-only file refuses to read, and the
    // reader below refuses to write.
    EXPECT_EQ(writer.Read(buffer, sizeof buffer), B_NOT_ALLOWED);
    // Without B_OPEN_AT_END the write would start at 0 and turn "hello" into "!ello".
    BFile appender(fresh.c_str(), B_WRITE_ONLY | B_OPEN_AT_END);
    EXPECT_EQ(appender.Write("!", 1), 1);

    BEntry entry(fresh.c_str());
    BFile reader(&entry, B_READ_ONLY);
    ASSERT_EQ(reader.InitCheck(), B_OK);
    EXPECT_TRUE(reader.IsReadable());
    EXPECT_FALSE(reader.IsWritable());
    // Asks for 16 bytes and gets the 6 there are; a short read at the end of the file is no error.
    ASSERT_EQ(reader.Read(buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "hello!");
    EXPECT_EQ(reader.Write("x", 1), B_NOT_ALLOWED);
    off_t size = 0;
    EXPECT_EQ(reader.GetSize(&size), B_OK);
    EXPECT_EQ(size, 6);

    // Opening alone empties the file. "existing" still held "abc", since none of the opens in the
    // table erased it.
    BFile eraser(existing.c_str(), B_READ_WRITE | B_ERASE_FILE);
    ASSERT_EQ(eraser.GetSize(&size), B_OK);
    EXPECT_EQ(size, 0);
}

// A write is whole or an error, even where the kernel takes it in parts: here a FIFO whose
// reader, slow, interrupts the blocked writer before each read it makes.
TEST(Files, WriteDeliversEverythingWhenInterrupted)
{
    TempVolume volume;
    const std::string fifo = volume.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end first, so that the file's own open (which never waits) finds a reader.
    int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(readEnd, 0);
    // Clears O_NONBLOCK again. Otherwise a read from a FIFO that is empty for a moment would fail,
    // and the reader would take that for the end.
    ASSERT_EQ(::fcntl(readEnd, F_SETFL, 0), 0);
    BFile file(fifo.c_str(), B_WRITE_ONLY);
    ASSERT_EQ(file.InitCheck(), B_OK);

    // One mebibyte is far more than a pipe holds by default, so the write has to block and go
    // through in parts.
    std::string data(1 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 4096-byte reads: 4096 is 16 *
    // 251 + 80. A lost or swapped block therefore shifts the sequence and shows up.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    kivel::test::InterruptingSignal interrupting;
    // Taken here, on the thread that will write. Inside the lambda it would name the reader
    // instead.
    const pthread_t writer = ::pthread_self();
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        while (true) {
            interrupting.Interrupt(writer);
            ssize_t got = ::read(readEnd, buffer, sizeof buffer);
            // Zero means that the write end was closed and everything has been read; an error ends
            // the loop as well.
            if (got <= 0)
                break;
            received.append(buffer, static_cast<size_t>(got));
        }
    });
    ssize_t written = file.Write(data.data(), data.size());
    // Closes the write end. Without this the reader would wait for more data and the join below
    // would never return.
    file.Unset();
    // The reader fills "received" without a lock, so it may be looked at only after the join.
    reader.join();
    ::close(readEnd);

    EXPECT_EQ(written, static_cast<ssize_t>(data.size()));
    // Proves that signals did arrive during the test; without them the whole write would say
    // nothing about interruption.
    EXPECT_GT(interrupting.Handled(), 0);
    // Compares only as much as arrived, so wrong order and missing bytes are reported separately.
    // EXPECT_TRUE keeps a failure from printing a megabyte of data.
    EXPECT_TRUE(received == data.substr(0, received.size())) << "the bytes came out of order";
    EXPECT_EQ(received.size(), data.size());
}

} // namespace
