// The transport's unit on a stream socket: a fixed little-endian header and a flattened
// message, prefixed by its length. The transport carries the message as bytes; what they
// mean is the application kit's business (MessageFrame.h). Everything in a header read from a peer is checked before
// it is believed; the peer's team is never taken from it but from the socket's credentials.
#ifndef KIVEL_PLATFORM_TRANSPORT_FRAME_H
#define KIVEL_PLATFORM_TRANSPORT_FRAME_H

#include <memory>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "Errors.h"
#include "SupportDefs.h"

namespace kivel::platform {

enum class FrameKind : uint8 { kMessage = 1, kReply = 2 };

// Who expects an answer to a frame, and how.
enum class ReplyMode : uint8 {
    kNone = 0,          // nobody: a reply has nowhere to go
    kWaiting = 1,       // the sender waits on this connection (a synchronous send)
    kHandler = 2,       // a handler the sender named gets the answer, on this connection
    kApplication = 3,   // the sender's application object gets whatever answer comes
};

struct FrameHeader {
    FrameKind kind = FrameKind::kMessage;
    ReplyMode replyMode = ReplyMode::kNone;
    port_id targetPort = -1;
    int32 targetToken = -1;
    port_id replyPort = -1;
    int32 replyToken = -1;
    uint64 serial = 0;
    uint64 inReplyTo = 0;
};

constexpr size_t kFrameLengthSize = 4;
constexpr size_t kFrameHeaderSize = 36;
// The largest message a frame carries; the application kit keeps its messages within it.
constexpr size_t kMaxFrameMessageSize = 64u * 1024u * 1024u;
constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxFrameMessageSize;

// Bytes shared by whoever refers to them (a message read from them, a frame on its way out):
// never changed once filled, freed with the last reference.
using SharedBytes = std::shared_ptr<const char[]>;

// A buffer of `size` bytes for the caller to fill before it shares it, in one allocation.
std::shared_ptr<char[]> NewBytes(size_t size);

// Runs of bytes at least this long are sent from where they lie rather than copied together
// with the rest of their frame.
constexpr size_t kSharedPieceMinimum = 4096;

// A frame on its way out, in pieces: the small parts copied together into one scratch buffer,
// the long runs (a large value, a message flattened already) referred to where they lie, kept
// alive by their owners until they are written. Filled by one thread, then sent; Clear keeps
// the buffers for the next frame, so that a thread that sends many frames allocates once.
class FrameParts {
public:
    void Clear();
    size_t Size() const { return fSize; }

    // Room for `size` bytes at the end, for the caller to fill at once (it stays valid until
    // the next call that appends).
    char* Grow(size_t size);
    void AppendCopy(const char* data, size_t size);
    // Bytes that stay where they are while `owner` lives; short runs are copied all the same.
    void AppendShared(const SharedBytes& owner, const char* data, size_t size);
    // Bytes valid only until the frame is sent, never copied here: what a send cannot write at
    // once is copied then.
    void AppendBorrowed(const char* data, size_t size);
    // Overwrites `size` bytes at `offset` in the frame, which must lie in one copied part.
    void Patch(size_t offset, const void* data, size_t size);

    struct Piece {
        SharedBytes owner;          // set for a shared run
        const char* data = nullptr; // null for a copied part, which lies in the scratch
        size_t offset = 0;          // a copied part's place in the scratch
        size_t size = 0;
    };
    const std::vector<Piece>& Pieces() const { return fPieces; }
    const char* PieceData(const Piece& piece) const { return piece.data != nullptr ? piece.data : fScratch.get() + piece.offset; }
    // The bytes from `from` on as at most `capacity` vectors for writev: how many.
    int Vectors(size_t from, iovec* vectors, int capacity) const;

private:
    // Not a string: a string zeroes what it grows by, and every frame grows it several times.
    std::unique_ptr<char[]> fScratch;
    size_t fScratchSize = 0;
    size_t fScratchCapacity = 0;
    std::vector<Piece> fPieces;
    size_t fSize = 0;
};

// Writing a frame without copying its message: BeginFrame appends the length (not yet known)
// and the header to `out` and returns where the frame starts; the caller appends the message
// bytes; EndFrame then writes the length.
size_t BeginFrame(const FrameHeader& header, std::string& out);
void EndFrame(size_t start, std::string& out);
// The same in pieces: `start` is the frame's offset in `out`, its length prefix in a copied part.
size_t BeginFrame(const FrameHeader& header, FrameParts& out);
void EndFrame(size_t start, FrameParts& out);

// Reads a frame's length prefix; false when it exceeds the limits.
bool ReadFrameLength(const char* prefix, uint32* length);

// Decodes the header at the start of a frame body of `length` bytes: B_OK, or B_BAD_DATA
// for anything malformed. The message then starts kFrameHeaderSize bytes into the body.
status_t DecodeFrameHeader(const char* body, size_t length, FrameHeader* header);

} // namespace kivel::platform

#endif
