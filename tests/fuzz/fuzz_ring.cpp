// libFuzzer harness for the shared ring a peer passes with its connection: the input is a
// little program that writes bytes into the ring as the peer would, spoils the positions in
// its control page as a hostile peer could, and reads. Beyond "no crash, no access outside the
// mapping": while nothing was spoilt, the frames that come out are exactly those a plain parse
// of the written bytes finds; once spoilt, the connection ends and stays ended.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "Connection.h"
#include "SharedRing.h"

namespace {

using namespace kivel::platform;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// The frames a plain parse of `stream` finds from `*at` on, as serial-and-size pairs.
bool NextReference(const std::string& stream, size_t* at, uint64* serial, size_t* size)
{
    if (stream.size() - *at < kFrameLengthSize)
        return false;
    uint32 length;
    if (!ReadFrameLength(stream.data() + *at, &length) || stream.size() - *at - kFrameLengthSize < length)
        return false;
    FrameHeader header;
    if (DecodeFrameHeader(stream.data() + *at + kFrameLengthSize, length, &header) != B_OK)
        return false;
    *serial = header.serial;
    *size = length - kFrameHeaderSize;
    *at += kFrameLengthSize + length;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return 0;
    std::unique_ptr<SharedRing> peer;
    sys::UniqueFd file;
    Check(SharedRing::Create(&peer, &file) == B_OK);
    size_t sent;
    Check(sys::SendWithDescriptor(fds[0], kRingHello, file.Get(), &sent) == B_OK && sent == 1);
    sys::UniqueFd peerSocket(fds[0]);
    Connection reader(sys::UniqueFd(fds[1]), 2, Connection::Use::kPooled);
    void* control;
    Check(sys::MapShared(file.Get(), 4096, &control) == B_OK);

    std::string written;
    size_t parsed = 0;
    bool spoilt = false;
    bool ended = false;
    for (size_t at = 0; at < size;) {
        uint8_t op = data[at++];
        size_t n = at < size ? data[at++] : 0;
        switch (op % 4) {
        case 0:
        case 1: { // the peer writes the next n * 37 bytes of the input, or frames of that size
            std::string bytes;
            if (op % 4 == 0) {
                n = std::min(n * 37, size - at);
                bytes.assign(reinterpret_cast<const char*>(data + at), n);
                at += n;
            } else {
                FrameHeader header;
                header.serial = written.size();
                size_t start = BeginFrame(header, bytes);
                bytes.append(n * 1021, static_cast<char>(op));
                EndFrame(start, bytes);
            }
            iovec vector{bytes.data(), bytes.size()};
            size_t put = peer->Write(&vector, 1);
            if (!spoilt)
                written.append(bytes, 0, put);
            break;
        }
        case 2: { // a hostile peer writes 8 bytes of the input over the control page
            uint64 word = 0;
            std::memcpy(&word, data + std::min(at, size), std::min<size_t>(8, size - std::min(at, size)));
            at += 8;
            std::memcpy(static_cast<char*>(control) + (n % (4096 / 8)) * 8, &word, sizeof word);
            spoilt = true;
            break;
        }
        case 3: { // the reader reads what there is and takes every whole frame
            status_t status = reader.ReadAvailable();
            FrameHeader header;
            const char* message;
            size_t length;
            status_t error;
            while (reader.NextFrame(&header, &message, &length, &error)) {
                Check(!ended);
                if (!spoilt) {
                    uint64 serial;
                    size_t expected;
                    Check(NextReference(written, &parsed, &serial, &expected));
                    Check(header.serial == serial && length == expected);
                }
            }
            if (status != B_OK || error != B_OK)
                ended = true;
            if (ended)
                Check(reader.ReadAvailable() != B_OK || error != B_OK);
            break;
        }
        }
    }
    sys::Unmap(control, 4096);
    return 0;
}
