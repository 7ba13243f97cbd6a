#include "FrameReader.h"

#include <algorithm>
#include <cstring>

#include "OS.h"

namespace kivel::platform {

namespace {

bigtime_t Now()
{
    return std::max<bigtime_t>(1, system_time()); // 0 means "not mid-frame"
}

} // namespace

FrameReader::FrameReader(FrameBudget& budget, Listener* listener) : fBudget(budget), fListener(listener) {}

FrameReader::~FrameReader()
{
    ReleaseClaim();
}

bool FrameReader::PrepareInput()
{
    if (fInError != B_OK || fWaitingForBudget.load(std::memory_order_acquire))
        return false;
    if (fInStart == fInEnd) {
        LeaveFrameBuffer();
        fInStart = fInEnd = 0;
    }
    if (fFrameBuffer)
        return fInEnd < fInCapacity; // the rest of the large frame
    if (!fChunk) {
        fChunk.reset(new char[kReadChunk]);
        fIn = fChunk.get();
        fInCapacity = kReadChunk;
        fCounters.allocations++;
    }
    size_t held = fInEnd - fInStart;
    size_t needed = kFrameLengthSize; // from fInStart, for the frame begun there
    if (held >= kFrameLengthSize) {
        uint32 length;
        if (!ReadFrameLength(fIn + fInStart, &length)) {
            fInError = B_BAD_DATA; // refused before anything is claimed or allocated
            return false;
        }
        needed = kFrameLengthSize + length;
        if (held >= needed)
            return fInEnd < fInCapacity; // complete: the caller has not taken it yet
        if (needed > kReadChunk) {
            if (!fClaimed) {
                fClaimed = true;
                if (!fBudget.Claim(this, needed))
                    return false; // BudgetWaiting has told the listener
                fMidFrameSince.store(Now(), std::memory_order_release);
            }
            fFrameBuffer = NewBytes(needed);
            fCounters.allocations++;
            std::memcpy(fFrameBuffer.get(), fIn + fInStart, held);
            fCounters.bytesCopied += held;
            fIn = fFrameBuffer.get();
            fInCapacity = needed;
            fInStart = 0;
            fInEnd = held;
            return true;
        }
    }
    if (fInCapacity - fInStart < needed) {
        // The frame begun at fInStart would run past the chunk's end: move it to the front.
        // What is moved is less than one frame of at most a chunk.
        size_t used = fInEnd - fInStart;
        std::memmove(fIn, fIn + fInStart, used);
        fCounters.bytesCopied += used;
        fInStart = 0;
        fInEnd = used;
    }
    return fInEnd < fInCapacity;
}

void FrameReader::NoteMidFrame()
{
    size_t held = fInEnd - fInStart;
    if (held == 0) {
        fMidFrameSince.store(0, std::memory_order_release);
        return;
    }
    // Held bytes that begin with a whole frame are no peer's delay: the clock starts, if at
    // all, as that frame is taken (NextFrame), which spares the read of a frame the clock.
    uint32 length;
    if (held >= kFrameLengthSize && ReadFrameLength(fIn + fInStart, &length) && held - kFrameLengthSize >= length)
        return;
    if (fMidFrameSince.load(std::memory_order_relaxed) == 0 && !fWaitingForBudget.load(std::memory_order_acquire))
        fMidFrameSince.store(Now(), std::memory_order_release);
}

bool FrameReader::NextFrame(FrameHeader* header, const char** message, size_t* size, status_t* error)
{
    *error = fInError;
    if (fInError != B_OK)
        return false;
    ReleaseTakenFrame(); // the previous call's bytes are no longer needed
    size_t available = fInEnd - fInStart;
    if (available < kFrameLengthSize)
        return false;
    uint32 length;
    if (!ReadFrameLength(fIn + fInStart, &length)) {
        *error = fInError = B_BAD_DATA;
        return false;
    }
    if (available < kFrameLengthSize + length)
        return false;
    const char* body = fIn + fInStart + kFrameLengthSize;
    if (status_t status = DecodeFrameHeader(body, length, header); status != B_OK) {
        *error = fInError = status;
        return false;
    }
    *message = body + kFrameHeaderSize;
    *size = length - kFrameHeaderSize;
    fInStart += kFrameLengthSize + length;
    // What follows in the buffer is the start of the next frame, come just now or earlier.
    fMidFrameSince.store(fInStart == fInEnd ? 0 : Now(), std::memory_order_release);
    return true;
}

SharedBytes FrameReader::KeepTakenMessage(const char* message, size_t size)
{
    if (fFrameBuffer && message >= fFrameBuffer.get() && message + size <= fFrameBuffer.get() + fInCapacity)
        return SharedBytes(fFrameBuffer, message); // it is never read into again
    std::shared_ptr<char[]> copy = NewBytes(size);
    if (size > 0)
        std::memcpy(copy.get(), message, size);
    return copy;
}

void FrameReader::ReleaseTakenFrame()
{
    if (fFrameBuffer && fInStart == fInEnd) {
        LeaveFrameBuffer();
        fInStart = fInEnd = 0;
    }
}

void FrameReader::LeaveFrameBuffer()
{
    if (!fFrameBuffer)
        return;
    fFrameBuffer.reset();
    ReleaseClaim();
    fIn = fChunk.get();
    fInCapacity = kReadChunk;
}

void FrameReader::ReleaseClaim()
{
    if (!fClaimed)
        return;
    fClaimed = false;
    fBudget.Release(this);
    fWaitingForBudget.store(false, std::memory_order_release);
}

void FrameReader::Discard()
{
    fFrameBuffer.reset();
    fChunk.reset();
    fIn = nullptr;
    fInCapacity = fInStart = fInEnd = 0;
    ReleaseClaim();
    fMidFrameSince.store(0, std::memory_order_release);
}

void FrameReader::BudgetWaiting()
{
    fWaitingForBudget.store(true, std::memory_order_release);
    fMidFrameSince.store(0, std::memory_order_release);
    if (fListener != nullptr)
        fListener->ReadingAllowed(false);
}

void FrameReader::BudgetGranted()
{
    fMidFrameSince.store(Now(), std::memory_order_release);
    fWaitingForBudget.store(false, std::memory_order_release);
    if (fListener != nullptr)
        fListener->ReadingAllowed(true);
}

} // namespace kivel::platform
