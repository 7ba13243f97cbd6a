// libFuzzer harness for the frame reader: arbitrary bytes written through a socketpair into a
// Connection, cut wherever the input says, and every frame taken with NextFrame.
//
// The input is a little program: raw bytes, long runs of one byte, well-formed frames of any
// size up to a few hundred KiB (so that frames larger than a read chunk, and than the budget,
// are reached), and reads in between. Beyond "no crash, no over-read": the frames that come out
// are exactly those a plain parse of the written stream finds, in order and byte for byte (and
// so are the frames kept as their messages keep them, to the end); a refused stream stays
// refused; the budget is never overdrawn and is all given back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "Connection.h"
#include "FrameBudget.h"

namespace {

using namespace kivel::platform;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Small enough that frames above it are written within one input, so that claims wait.
constexpr size_t kBudget = 256 * 1024;
// What one input may write in all, runs and frames included.
constexpr size_t kMaxWritten = 1024 * 1024;

class Input {
public:
    Input(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    bool Empty() const { return fAt >= fSize; }
    uint8_t Byte() { return fAt < fSize ? fData[fAt++] : 0; }
    size_t Take(size_t wanted, const uint8_t** bytes)
    {
        size_t n = std::min(wanted, fSize - std::min(fAt, fSize));
        *bytes = fData + fAt;
        fAt += n;
        return n;
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fAt = 0;
};

// What a plain parse of everything written finds: the frames in order, and whether the
// stream turns out not to be one.
struct Reference {
    std::string stream;
    size_t parsed = 0; // where the next frame starts
    bool refused = false;
    size_t taken = 0; // frames the connection gave so far

    // The next frame that is whole in the stream: true with where its message starts.
    bool Next(FrameHeader* header, size_t* messageAt, size_t* size)
    {
        if (refused || stream.size() - parsed < kFrameLengthSize)
            return false;
        uint32 length;
        if (!ReadFrameLength(stream.data() + parsed, &length)) {
            refused = true;
            return false;
        }
        if (stream.size() - parsed - kFrameLengthSize < length)
            return false;
        if (DecodeFrameHeader(stream.data() + parsed + kFrameLengthSize, length, header) != B_OK) {
            refused = true;
            return false;
        }
        *messageAt = parsed + kFrameLengthSize + kFrameHeaderSize;
        *size = length - kFrameHeaderSize;
        parsed += kFrameLengthSize + length;
        return true;
    }
};

class Harness {
public:
    Harness()
    {
        int fds[2];
        Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0);
        fWriter.Reset(fds[0]);
        fReader = std::make_unique<Connection>(sys::UniqueFd(fds[1]), 0, Connection::Use::kPooled, 0, fBudget);
    }

    ~Harness()
    {
        fReader.reset();
        Check(fBudget.InUse() == 0);
    }

    // Writes what the socket takes, reading in between: false when the reader can take no
    // more (it waits for budget, or refused the stream) and the socket is full.
    bool Write(const char* data, size_t size)
    {
        size = std::min(size, kMaxWritten - std::min(kMaxWritten, fReference.stream.size()));
        while (size > 0) {
            ssize_t n = ::send(fWriter.Get(), data, size, MSG_NOSIGNAL);
            if (n > 0) {
                fReference.stream.append(data, static_cast<size_t>(n));
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            Check(n < 0 && errno == EAGAIN);
            if (!Read())
                return false;
        }
        return true;
    }

    // One read and every frame it completes; false when nothing could be read.
    bool Read()
    {
        Connection::InputCounters before = fReader->InputStatistics();
        bool readable = Readable();
        Check(fReader->ReadAvailable() == B_OK);
        Check(fBudget.InUse() <= fBudget.Limit());
        Connection::InputCounters after = fReader->InputStatistics();
        Check(after.allocations <= before.allocations + 2);
        TakeFrames();
        return readable && !fReader->WaitingForBudget() && !fReference.refused;
    }

    void TakeFrames()
    {
        FrameHeader header;
        const char* message;
        size_t size;
        status_t error;
        while (fReader->NextFrame(&header, &message, &size, &error)) {
            FrameHeader expected;
            size_t messageAt;
            size_t expectedSize;
            Check(fReference.Next(&expected, &messageAt, &expectedSize));
            Check(size == expectedSize && size <= kMaxFrameMessageSize);
            Check(std::memcmp(message, fReference.stream.data() + messageAt, size) == 0);
            // Every other frame is kept, as a message keeps the frame it came in: the bytes
            // kept are the frame's, and stay so however the connection reads on.
            if (fReference.taken % 2 == 0)
                fKept.push_back({fReader->KeepTakenMessage(message, size), messageAt, size});
            Check(header.kind == expected.kind && header.replyMode == expected.replyMode
                  && header.targetPort == expected.targetPort && header.targetToken == expected.targetToken
                  && header.replyPort == expected.replyPort && header.replyToken == expected.replyToken
                  && header.serial == expected.serial && header.inReplyTo == expected.inReplyTo);
            fReference.taken++;
        }
        FrameHeader ignored;
        size_t at;
        size_t length;
        // Whatever the reference still finds whole, the connection had no room or budget for.
        if (error != B_OK) {
            Check(error == B_BAD_DATA);
            Check(!fReference.Next(&ignored, &at, &length) && fReference.refused);
            Check(!fReader->NextFrame(&ignored, &message, &size, &error) && error == B_BAD_DATA);
        }
    }

    // Reads until the socket is empty or the reader can take no more.
    void Finish()
    {
        while (Read()) {
        }
        TakeFrames();
        if (!fReader->WaitingForBudget() && !Readable()) {
            // Everything written was read: the reader found every frame the reference finds.
            FrameHeader header;
            size_t at;
            size_t size;
            Check(!fReference.Next(&header, &at, &size));
            // Mid-frame exactly while part of a frame is held.
            if (!fReference.refused)
                Check((fReader->MidFrameSince() != 0) == (fReference.parsed < fReference.stream.size()));
        }
    }

    size_t Written() const { return fReference.stream.size(); }

    // The frames kept so far are still what was sent.
    void CheckKept() const
    {
        for (const Kept& kept : fKept)
            Check(kept.size == 0 || std::memcmp(kept.bytes.get(), fReference.stream.data() + kept.at, kept.size) == 0);
    }

private:
    struct Kept {
        SharedBytes bytes;
        size_t at;
        size_t size;
    };

    bool Readable() const
    {
        pollfd item{fReader->Fd(), POLLIN, 0};
        return ::poll(&item, 1, 0) > 0;
    }

    FrameBudget fBudget{kBudget};
    sys::UniqueFd fWriter;
    std::unique_ptr<Connection> fReader;
    Reference fReference;
    std::vector<Kept> fKept;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input(data, size);
    Harness harness;
    bool going = true;
    while (going && !input.Empty() && harness.Written() < kMaxWritten) {
        switch (input.Byte() % 4) {
        case 0: { // raw bytes
            const uint8_t* bytes;
            size_t n = input.Take(1 + input.Byte(), &bytes);
            going = harness.Write(reinterpret_cast<const char*>(bytes), n);
            break;
        }
        case 1: { // a run of one byte, up to 64 KiB
            size_t n = (static_cast<size_t>(input.Byte()) << 8) | input.Byte();
            std::string run(n, static_cast<char>(input.Byte()));
            going = harness.Write(run.data(), run.size());
            break;
        }
        case 2: { // a well-formed frame of up to 512 KiB, its header from the input
            FrameHeader header;
            header.kind = (input.Byte() & 1) ? FrameKind::kReply : FrameKind::kMessage;
            header.replyMode = static_cast<ReplyMode>(input.Byte() % 4);
            header.targetPort = static_cast<port_id>(input.Byte());
            header.serial = input.Byte();
            size_t length = ((static_cast<size_t>(input.Byte()) << 16) | (static_cast<size_t>(input.Byte()) << 8)) % (512 * 1024);
            std::string frame;
            size_t start = BeginFrame(header, frame);
            frame.append(length, static_cast<char>(input.Byte()));
            EndFrame(start, frame);
            going = harness.Write(frame.data(), frame.size());
            break;
        }
        default:
            harness.Read();
            break;
        }
    }
    harness.Finish();
    harness.CheckKept();
    return 0;
}
