// A client for the multi-node tests, run on one node with the request going to another:
//   node-client call NODE SIGNATURE CODE [ms=N] [n=N] [bytes=N] [id=N]
// sends one request with command code CODE (four characters; the int32 fields "ms", "bytes"
// and "id", and a string "blob" of N bytes, when given) and prints one line,
//   reply=CODE status=N may_have_run=WORD reason=TEXT
// status, may_have_run (true, false, or none when it is not said) and reason as an error reply
// carries them (0, none and empty for the server's own answer), or "send=N" when the send
// itself failed. Every wait is bounded (a minute), so a relay that never answers shows as
// "send=" with B_TIMED_OUT, never as a hang.
//   node-client runs NODE SIGNATURE FIRST COUNT [ms=N] [n=N]
// sends COUNT 'RUN_' requests at once, "id" FIRST to FIRST + COUNT - 1, waits for every answer
// (a minute at most) and prints a line for each as it comes, "id=N " and then what call
// prints, and "done" last.
//   node-client load NODE SIGNATURE COUNT
// sends COUNT 'ECHO' requests one after the other, each its own ("client", "serial" and a
// string of both), and prints
//   answered=N errors=N mismatched=N failed=N first=TEXT
// where answered is the echo of that very request, errors an error reply (first: its reason),
// mismatched another request's echo, failed a send that failed.
//   node-client stream NODE SIGNATURE COUNT
// sends COUNT 'ECHO' requests ("serial" 1 to COUNT) without waiting for any answer, then waits
// for all the answers, and prints
//   answered=N inorder=N
// where inorder counts the answers that came right after the one of the request before them.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <Handler.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <kivel.h>

#include "FourCC.h"
#include "RelayProtocol.h"

namespace relay = kivel::relay;

namespace {

constexpr bigtime_t kBound = 60000000;

// What call prints of a reply.
std::string Described(const BMessage& reply)
{
    int32 status = 0;
    const char* reason = "";
    bool mayHaveRun = false;
    reply.FindInt32(relay::kStatusField, &status);
    reply.FindString(relay::kReasonField, &reason);
    const char* said = reply.FindBool(relay::kMayHaveRunField, &mayHaveRun) != B_OK ? "none"
                       : mayHaveRun                                                   ? "true"
                                                                                      : "false";
    return "reply=" + kivel::platform::FourCCText(reply.what) + " status=" + std::to_string(status)
           + " may_have_run=" + said + " reason=" + reason;
}

// Prints each answer with the id of the request it answers, as it comes: one handler a
// request, as an error reply carries nothing of its request.
class Lines {
public:
    class Answer : public BHandler {
    public:
        Answer(Lines& lines, int32 id) : BHandler("answer"), fLines(lines), fId(id) {}
        void MessageReceived(BMessage* message) override
        {
            std::printf("id=%d %s\n", static_cast<int>(fId), Described(*message).c_str());
            std::fflush(stdout);
            std::lock_guard lock(fLines.fMutex);
            ++fLines.fCount;
            fLines.fCame.notify_all();
        }

    private:
        Lines& fLines;
        int32 fId;
    };

    BHandler* Add(BLooper* looper, int32 id)
    {
        auto* handler = new Answer(*this, id);
        looper->AddHandler(handler);
        return handler;
    }

    void WaitFor(size_t count, bigtime_t bound)
    {
        std::unique_lock lock(fMutex);
        fCame.wait_for(lock, std::chrono::microseconds(bound), [&] { return fCount >= count; });
    }

private:
    std::mutex fMutex;
    std::condition_variable fCame;
    size_t fCount = 0;
};

uint32 Code(const char* text)
{
    uint32 code = 0;
    for (int i = 0; i < 4 && text[i] != '\0'; ++i)
        code = (code << 8) | static_cast<unsigned char>(text[i]);
    return code;
}

int Call(const char* node, const char* signature, const char* code, int argc, char** argv)
{
    BMessage request(Code(code));
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "ms=", 3) == 0)
            request.AddInt32("ms", std::atoi(argv[i] + 3));
        else if (std::strncmp(argv[i], "n=", 2) == 0)
            request.AddInt32("bytes", std::atoi(argv[i] + 2));
        else if (std::strncmp(argv[i], "bytes=", 6) == 0)
            request.AddString("blob", std::string(static_cast<size_t>(std::atol(argv[i] + 6)), 'x').c_str());
        else if (std::strncmp(argv[i], "id=", 3) == 0)
            request.AddInt32("id", std::atoi(argv[i] + 3));
    }
    KIVEL_Messenger messenger(BMessenger(relay::kDaemonSignature), node, signature);
    BMessage reply;
    if (status_t status = messenger.SendMessage(&request, &reply, kBound, kBound); status != B_OK) {
        std::printf("send=%d\n", static_cast<int>(status));
        return 0;
    }
    std::printf("%s\n", Described(reply).c_str());
    return 0;
}

int Runs(const char* node, const char* signature, int32 first, int32 count, int argc, char** argv)
{
    auto* looper = new BLooper("answers");
    auto* answers = new Lines;
    std::vector<BHandler*> handlers;
    for (int32 id = first; id < first + count; ++id)
        handlers.push_back(answers->Add(looper, id));
    looper->Run();
    KIVEL_Messenger messenger(BMessenger(relay::kDaemonSignature), node, signature);
    for (int32 id = first; id < first + count; ++id) {
        BMessage request('RUN_');
        request.AddInt32("id", id);
        for (int i = 0; i < argc; ++i) {
            if (std::strncmp(argv[i], "ms=", 3) == 0)
                request.AddInt32("ms", std::atoi(argv[i] + 3));
            else if (std::strncmp(argv[i], "n=", 2) == 0)
                request.AddInt32("bytes", std::atoi(argv[i] + 2));
        }
        if (status_t status = messenger.SendMessage(&request, handlers[static_cast<size_t>(id - first)], kBound);
            status != B_OK)
            std::printf("id=%d send=%d\n", static_cast<int>(id), static_cast<int>(status));
    }
    answers->WaitFor(static_cast<size_t>(count), kBound);
    std::printf("done\n");
    std::fflush(stdout);
    std::_Exit(0); // the answers' looper may still run: nothing of it is needed any more
}

int Load(const char* node, const char* signature, long count)
{
    long answered = 0, errors = 0, mismatched = 0, failed = 0;
    std::string first;
    KIVEL_Messenger messenger(BMessenger(relay::kDaemonSignature), node, signature);
    for (int32 serial = 1; serial <= count; ++serial) {
        std::string mark = std::to_string(::getpid()) + "/" + std::to_string(serial);
        BMessage request('ECHO');
        request.AddInt32("client", ::getpid());
        request.AddInt32("serial", serial);
        request.AddString("mark", mark.c_str());
        BMessage reply;
        if (messenger.SendMessage(&request, &reply, kBound, kBound) != B_OK) {
            ++failed;
            continue;
        }
        const char* echoed = "";
        if (reply.what == 'ECHR' && reply.FindInt32("client") == ::getpid() && reply.FindInt32("serial") == serial
            && reply.FindString("mark", &echoed) == B_OK && mark == echoed) {
            ++answered;
        } else if (reply.what == relay::kErrorReply) {
            const char* reason = "";
            reply.FindString(relay::kReasonField, &reason);
            if (errors++ == 0)
                first = reason;
        } else {
            ++mismatched;
        }
    }
    std::printf("answered=%ld errors=%ld mismatched=%ld failed=%ld first=%s\n", answered, errors, mismatched,
                failed, first.c_str());
    return 0;
}

// Keeps the serials of the answers in the order they come.
class Answers : public BHandler {
public:
    void MessageReceived(BMessage* message) override
    {
        std::lock_guard lock(fMutex);
        fSerials.push_back(message->what == 'ECHR' ? message->FindInt32("serial") : -1);
        fCame.notify_all();
    }

    std::vector<int32> WaitFor(size_t count, bigtime_t bound)
    {
        std::unique_lock lock(fMutex);
        fCame.wait_for(lock, std::chrono::microseconds(bound), [&] { return fSerials.size() >= count; });
        return fSerials;
    }

private:
    std::mutex fMutex;
    std::condition_variable fCame;
    std::vector<int32> fSerials;
};

int Stream(const char* node, const char* signature, long count)
{
    auto* looper = new BLooper("answers");
    auto* answers = new Answers;
    looper->AddHandler(answers);
    looper->Run();
    KIVEL_Messenger messenger(BMessenger(relay::kDaemonSignature), node, signature);
    for (int32 serial = 1; serial <= count; ++serial) {
        BMessage request('ECHO');
        request.AddInt32("serial", serial);
        if (messenger.SendMessage(&request, answers, kBound) != B_OK) {
            std::printf("send=%d\n", static_cast<int>(serial));
            return 0;
        }
    }
    std::vector<int32> serials = answers->WaitFor(static_cast<size_t>(count), kBound);
    long inOrder = 0;
    std::string firstOut = "none";
    for (size_t i = 0; i < serials.size(); ++i) {
        if (serials[i] == static_cast<int32>(i + 1)) {
            ++inOrder;
        } else if (firstOut == "none") {
            // Where the order broke, and what came around it: which request was late.
            firstOut = std::to_string(i + 1) + ":";
            for (size_t j = i; j < std::min(serials.size(), i + 6); ++j)
                firstOut += (j > i ? "," : "") + std::to_string(serials[j]);
        }
    }
    std::printf("answered=%zu inorder=%ld firstout=%s\n", serials.size(), inOrder, firstOut.c_str());
    std::fflush(stdout);
    std::_Exit(0); // the answers' looper may still run: nothing of it is needed any more
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "call") == 0)
        return Call(argv[2], argv[3], argv[4], argc - 5, argv + 5);
    if (argc == 5 && std::strcmp(argv[1], "load") == 0)
        return Load(argv[2], argv[3], std::atol(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "stream") == 0)
        return Stream(argv[2], argv[3], std::atol(argv[4]));
    if (argc >= 6 && std::strcmp(argv[1], "runs") == 0)
        return Runs(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argc - 6, argv + 6);
    std::fprintf(stderr, "usage: node-client call NODE SIGNATURE CODE [ms=N] [n=N] [bytes=N] [id=N]\n"
                         "       node-client runs NODE SIGNATURE FIRST COUNT [ms=N] [n=N]\n"
                         "       node-client load NODE SIGNATURE COUNT\n"
                         "       node-client stream NODE SIGNATURE COUNT\n");
    return 2;
}
