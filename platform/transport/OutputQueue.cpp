#include "OutputQueue.h"

#include <algorithm>
#include <chrono>

namespace kivel::platform {

namespace {

// Frames smaller than this queued behind others are appended to the last one, so that the
// loop writes a run of small frames with one call.
constexpr size_t kCoalesceOutput = 64 * 1024;

// The longest a condition is waited on at once: a longer deadline is waited for in several
// turns, since the clock's own arithmetic overflows a few centuries ahead.
constexpr bigtime_t kLongestWait = 3600LL * 1000000;

} // namespace

bool OutputQueue::Append(const FrameParts& frame, size_t from, size_t claimed)
{
    bool wasEmpty = fBytes == 0;
    size_t before = fBytes;
    size_t at = 0;
    for (const FrameParts::Piece& piece : frame.Pieces()) {
        size_t end = at + piece.size;
        // An empty piece makes no run: one first in line would never be consumed.
        if (from < end && piece.size > 0) {
            size_t skip = from > at ? from - at : 0;
            const char* data = frame.PieceData(piece) + skip;
            size_t size = piece.size - skip;
            if (piece.owner && size >= kSharedPieceMinimum) {
                // Kept by reference: the bytes stay where they are until the loop writes them.
                Run& run = fRuns.emplace_back();
                run.owner = piece.owner;
                run.shared = data;
                run.sharedSize = size;
            } else if (!fRuns.empty() && fRuns.back().shared == nullptr && fRuns.back().bytes.size() < kCoalesceOutput
                       && size < kCoalesceOutput) {
                // The first run may be being written already (fFront): appending to it is still fine.
                fRuns.back().bytes.append(data, size);
            } else {
                fRuns.emplace_back().bytes.assign(data, size);
            }
            fBytes += size;
        }
        at = end;
    }
    if (size_t queued = fBytes - before; queued > claimed)
        fBudget.Claim(queued - claimed);
    else
        fBudget.Release(claimed - queued);
    return wasEmpty && fBytes > 0;
}

int OutputQueue::Vectors(iovec* vectors, int capacity, size_t* offered) const
{
    int count = 0;
    *offered = 0;
    for (auto run = fRuns.begin(); run != fRuns.end() && count < capacity; ++run, ++count) {
        size_t skip = count == 0 ? fFront : 0;
        vectors[count].iov_base = const_cast<char*>(run->Data() + skip);
        vectors[count].iov_len = run->Size() - skip;
        *offered += vectors[count].iov_len;
    }
    return count;
}

void OutputQueue::Consume(size_t written)
{
    fBytes -= written;
    for (size_t left = written; left > 0;) {
        size_t rest = fRuns.front().Size() - fFront;
        if (left < rest) {
            fFront += left;
            break;
        }
        left -= rest;
        fRuns.pop_front();
        fFront = 0;
    }
    fBudget.Release(written);
}

void OutputQueue::Clear()
{
    fRuns.clear();
    fBudget.Release(fBytes);
    fFront = fBytes = 0;
}

void OutputQueue::WaitForRoom(std::unique_lock<std::mutex>& lock, bigtime_t deadline)
{
    if (deadline == B_INFINITE_TIMEOUT)
        fRoom.wait(lock);
    else
        fRoom.wait_for(lock, std::chrono::microseconds(std::min(deadline - system_time(), kLongestWait)));
}

void OutputQueue::WaitForBudget(std::unique_lock<std::mutex>& lock, size_t size, bigtime_t deadline)
{
    lock.unlock();
    (void)fBudget.WaitForRoom(size, deadline);
    lock.lock();
}

} // namespace kivel::platform
