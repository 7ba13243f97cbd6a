// The input side of a connection: bytes as a channel brings them, cut into whole frames.
//
// Frames that fit in one read chunk are read into the reader's chunk buffer, as many as one
// read brings. A larger frame, once its length is known, gets a buffer of exactly its size: the
// bytes held so far are copied there once, and the rest is read straight into place, so a frame
// costs one copy of at most a chunk however large it is; whoever takes the frame may keep that
// very buffer (KeepTakenMessage), so its bytes are not copied again. That buffer's size is
// claimed from a FrameBudget first, and given back once the frame is whole; while the claim
// waits, the reader takes nothing (its peer waits in the channel) and tells its listener so. A
// declared length over kMaxFrameSize is refused before anything is claimed or allocated.
//
// Threads. Everything is the reader's alone (the owner's loop thread, or the thread that holds
// a pooled connection), but for WaitingForBudget and MidFrameSince, which any thread may read,
// and the listener's calls, which come with the budget's lock held from whichever thread made
// or freed the claim. The reader owns its buffers; a large frame's buffer is shared with the
// message that keeps it once taken, and never read into again.
#ifndef KIVEL_PLATFORM_TRANSPORT_FRAME_READER_H
#define KIVEL_PLATFORM_TRANSPORT_FRAME_READER_H

#include <atomic>
#include <memory>

#include "Errors.h"
#include "Frame.h"
#include "FrameBudget.h"

namespace kivel::platform {

class FrameReader final : private FrameBudget::Claimant {
public:
    // What one read takes at most, and the buffer that frames up to this size are read into.
    static constexpr size_t kReadChunk = 64 * 1024;

    // Told, with the budget's lock held, that reading stops until the claim is granted (false,
    // on the reader's thread, from inside Fill), or may go on (true, from the thread whose
    // release made room). It must do no more than note it (FrameBudget::Claimant).
    class Listener {
    public:
        virtual void ReadingAllowed(bool allowed) = 0;

    protected:
        ~Listener() = default;
    };

    // Large frames are claimed from `budget`, which must outlive the reader; `listener`, when
    // given, must too.
    explicit FrameReader(FrameBudget& budget, Listener* listener = nullptr);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Reads what `read` brings without waiting: `read(into, size, &received)` gives B_OK with
    // up to `size` bytes (0: nothing now), or anything else at the end of the stream. One read
    // for the chunk, a large frame read on until it is whole or `read` has nothing: the caller
    // takes every whole frame with NextFrame before it fills again, so what is held never
    // exceeds one chunk, or one large frame. Nothing is read while a claim waits, the input
    // was refused, or whole frames wait to be taken. B_OK, or what `read` ended with (then a
    // large frame cut short is let go of, with its budget; whole frames before it still come).
    template <typename Read>
    status_t Fill(Read&& read, bool* gotSome);

    // The next whole frame in what was read: true with its header and its message bytes, which
    // stay valid until the next call of Fill, NextFrame or Discard. False when none is complete
    // yet; then `error` is B_OK, or the reason no frame comes any more: B_BAD_DATA when the peer
    // sent something that is not a frame (a length out of bounds, a malformed header), or what
    // Refuse was told.
    bool NextFrame(FrameHeader* header, const char** message, size_t* size, status_t* error);
    // Shared bytes holding the message of the frame NextFrame took last (`message`, `size` as
    // it gave them), valid after the next reading call: the frame's own buffer when it was read
    // into one (a large frame), which the reader then lets go of, else a copy.
    SharedBytes KeepTakenMessage(const char* message, size_t size);
    // Frees the buffer of a large frame already taken, which otherwise stays until the next
    // reading call.
    void ReleaseTakenFrame();
    // Drops everything read and not taken, and gives back its budget.
    void Discard();
    // The channel under the reader found its peer's bytes to be no stream at all: no frame
    // comes any more, and NextFrame tells `why`.
    void Refuse(status_t why) { fInError = why; }

    // Whether reading waits for frame budget.
    bool WaitingForBudget() const { return fWaitingForBudget.load(std::memory_order_acquire); }
    // For a reader that reads in its own thread: waits until its claim is granted (FrameBudget::WaitGranted).
    status_t WaitGranted(bigtime_t deadline) { return fBudget.WaitGranted(this, deadline); }
    // Since when (system_time) the reader has held part of a frame, 0 when it holds none. A
    // reader waiting for budget is not counted as mid-frame: its clock starts when its claim is
    // granted, since until then it is not its peer that is slow.
    bigtime_t MidFrameSince() const { return fMidFrameSince.load(std::memory_order_acquire); }

    // What reading cost so far: buffers allocated and bytes copied within them.
    struct Counters {
        uint64 allocations = 0;
        uint64 bytesCopied = 0;
    };
    Counters Statistics() const { return fCounters; }

private:
    // Makes room for the next read: false when nothing is to be read now.
    bool PrepareInput();
    void LeaveFrameBuffer();
    void ReleaseClaim();
    void NoteMidFrame();

    // FrameBudget::Claimant, under the budget's lock.
    void BudgetWaiting() override;
    void BudgetGranted() override;

    FrameBudget& fBudget;
    Listener* fListener;

    // Bytes [fInStart, fInEnd) of fIn are read and not yet taken. fIn is the chunk buffer, or
    // while a large frame is read, fFrameBuffer.
    std::unique_ptr<char[]> fChunk;
    std::shared_ptr<char[]> fFrameBuffer; // shared with the message that keeps it, once taken
    char* fIn = nullptr;
    size_t fInCapacity = 0;
    size_t fInStart = 0;
    size_t fInEnd = 0;
    status_t fInError = B_OK;
    bool fClaimed = false; // a claim is made, granted or waiting
    std::atomic<bool> fWaitingForBudget{false};
    std::atomic<bigtime_t> fMidFrameSince{0};
    Counters fCounters;
};

template <typename Read>
status_t FrameReader::Fill(Read&& read, bool* gotSome)
{
    if (gotSome != nullptr)
        *gotSome = false;
    if (!PrepareInput())
        return B_OK; // refused input (NextFrame says so), a claim waiting, or whole frames untaken
    // One read for the chunk: the caller takes its frames before reading again. A large frame
    // is read on until it is whole or the channel is empty, straight into its place.
    do {
        size_t received;
        if (status_t status = read(fIn + fInEnd, fInCapacity - fInEnd, &received); status != B_OK) {
            // The end of the stream, or worse. Whole frames read before it are still taken;
            // a large frame cut short never will be, and gives its budget back now.
            if (fFrameBuffer) {
                LeaveFrameBuffer();
                fInStart = fInEnd = 0;
            }
            NoteMidFrame();
            return status;
        }
        if (received == 0)
            break;
        fInEnd += received;
        if (gotSome != nullptr)
            *gotSome = true;
    } while (fFrameBuffer && fInEnd < fInCapacity);
    if (fFrameBuffer && fInEnd == fInCapacity)
        ReleaseClaim(); // whole now: no longer an incomplete frame, and it is taken next
    NoteMidFrame();
    return B_OK;
}

} // namespace kivel::platform

#endif
