#include "SharedRing.h"

#include <atomic>
#include <cstring>

namespace kivel::platform {

// One direction's positions, each on a cache line of its own: the writer's and the reader's
// stores do not contend for one line.
struct SharedRing::Direction {
    alignas(64) std::atomic<uint64> tail; // written by the writer: bytes written so far
    alignas(64) std::atomic<uint64> head; // written by the reader: bytes read so far
    alignas(64) std::atomic<uint32> readerSleeps;
    alignas(64) std::atomic<uint32> writerWaits;
};

struct SharedRing::Control {
    uint64 magic;
    uint32 ringBytes;
    Direction toAcceptor;
    Direction toConnector;
};

namespace {

constexpr uint64 kMagic = 0x31474e49524c564bull; // "KVLRING1"
constexpr size_t kControlBytes = 4096;
constexpr size_t kFileBytes = kControlBytes + 2 * SharedRing::kRingBytes;

static_assert(std::atomic<uint64>::is_always_lock_free && std::atomic<uint32>::is_always_lock_free,
              "positions in shared memory must be lock-free atomics");
static_assert(sizeof(std::atomic<uint32>) == sizeof(uint32), "a futex is the word itself");

} // namespace

SharedRing::SharedRing(void* base, bool creator) : fBase(base)
{
    auto* control = static_cast<Control*>(base);
    char* rings = static_cast<char*>(base) + kControlBytes;
    fOut = creator ? &control->toAcceptor : &control->toConnector;
    fIn = creator ? &control->toConnector : &control->toAcceptor;
    fOutBytes = creator ? rings : rings + kRingBytes;
    fInBytes = creator ? rings + kRingBytes : rings;
    // Each reader counts as sleeping until it first says otherwise, so that the first bytes
    // each way ring it: the acceptor may not have mapped the ring yet, and a loop that has not
    // looked at a new connection yet has not asked for its doorbell.
    fOutTail = fOut->tail.load(std::memory_order_relaxed);
    fOutHeadSeen = fOut->head.load(std::memory_order_relaxed);
    fInHead = fIn->head.load(std::memory_order_relaxed);
}

SharedRing::~SharedRing()
{
    sys::Unmap(fBase, kFileBytes);
}

status_t SharedRing::Create(std::unique_ptr<SharedRing>* out, sys::UniqueFd* file)
{
    sys::UniqueFd fd;
    if (status_t status = sys::CreateSealedMemory("kivel-ring", kFileBytes, &fd); status != B_OK)
        return status;
    void* base;
    if (status_t status = sys::MapShared(fd.Get(), kFileBytes, &base); status != B_OK)
        return status;
    auto* control = new (base) Control{};
    control->magic = kMagic;
    control->ringBytes = kRingBytes;
    control->toAcceptor.readerSleeps.store(1, std::memory_order_relaxed);
    control->toConnector.readerSleeps.store(1, std::memory_order_relaxed);
    out->reset(new SharedRing(base, true));
    *file = std::move(fd);
    return B_OK;
}

status_t SharedRing::Adopt(int file, std::unique_ptr<SharedRing>* out)
{
    if (!sys::IsSealedMemory(file, kFileBytes))
        return B_BAD_DATA;
    void* base;
    if (status_t status = sys::MapShared(file, kFileBytes, &base); status != B_OK)
        return status;
    auto* control = static_cast<Control*>(base);
    if (control->magic != kMagic || control->ringBytes != kRingBytes) {
        sys::Unmap(base, kFileBytes);
        return B_BAD_DATA;
    }
    out->reset(new SharedRing(base, false));
    return B_OK;
}

size_t SharedRing::Write(const iovec* vectors, int count, size_t skip)
{
    if (fCorrupt)
        return 0;
    // The reader's position is looked at only when what it was last seen at leaves too little
    // room: a look at the line it stores to takes that line from the reader's cache, which then
    // waits for it at its next store.
    size_t wanted = 0;
    for (int i = 0; i < count; ++i)
        wanted += vectors[i].iov_len;
    wanted = std::min(wanted - std::min(wanted, skip), kRingBytes);
    if (fOutTail - fOutHeadSeen + wanted > kRingBytes) {
        uint64 head = fOut->head.load(std::memory_order_acquire);
        if (fOutTail - head > kRingBytes || head - fOutHeadSeen > kRingBytes) {
            fCorrupt = true;
            return 0;
        }
        fOutHeadSeen = head;
    }
    size_t room = kRingBytes - (fOutTail - fOutHeadSeen);
    size_t written = 0;
    for (int i = 0; i < count && room > 0; ++i) {
        const char* from = static_cast<const char*>(vectors[i].iov_base);
        size_t length = vectors[i].iov_len;
        if (skip >= length) {
            skip -= length;
            continue;
        }
        from += skip;
        length -= skip;
        skip = 0;
        size_t size = std::min(length, room);
        while (size > 0) {
            size_t at = (fOutTail + written) % kRingBytes;
            size_t run = std::min(size, kRingBytes - at);
            std::memcpy(fOutBytes + at, from, run);
            from += run;
            size -= run;
            written += run;
            room -= run;
        }
    }
    if (written > 0) {
        fOutTail += written;
        fOut->tail.store(fOutTail, std::memory_order_release);
    }
    return written;
}

SharedRing::Sleep SharedRing::WriterMustWake()
{
    // Pairs with the fence in ArmReaderSleep: either the reader sees the new tail when it
    // looks again, or this sees that it sleeps.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (fOut->readerSleeps.load(std::memory_order_relaxed) == 0)
        return Sleep::kAwake;
    uint32 how = fOut->readerSleeps.exchange(0, std::memory_order_acq_rel);
    // Whatever else the peer wrote there is taken as a sleep on the socket: a doorbell too many
    // costs a turn, none at all a hang.
    return how == 0 ? Sleep::kAwake : how == 2 ? Sleep::kOnFutex : Sleep::kOnSocket;
}

void SharedRing::WakeReader()
{
    sys::FutexWakeShared(reinterpret_cast<uint32*>(&fOut->readerSleeps));
}

void SharedRing::SleepOnFutex(bigtime_t timeout)
{
    (void)sys::FutexWaitShared(reinterpret_cast<uint32*>(&fIn->readerSleeps), static_cast<uint32>(Sleep::kOnFutex),
                               timeout);
}

sys::FutexWatch SharedRing::SleepWatch() const
{
    return {reinterpret_cast<uint32*>(&fIn->readerSleeps), static_cast<uint32>(Sleep::kOnFutex), true};
}

bool SharedRing::ArmWriterWait()
{
    fOut->writerWaits.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64 head = fOut->head.load(std::memory_order_acquire);
    if (fOutTail - head <= kRingBytes && head - fOutHeadSeen <= kRingBytes)
        fOutHeadSeen = head;
    if (fOutTail - head < kRingBytes || fCorrupt) {
        fOut->writerWaits.store(0, std::memory_order_relaxed);
        return false;
    }
    return true;
}

size_t SharedRing::Read(char* into, size_t size)
{
    if (fCorrupt)
        return 0;
    uint64 tail = fIn->tail.load(std::memory_order_acquire);
    uint64 available = tail - fInHead;
    if (available > kRingBytes) {
        fCorrupt = true;
        return 0;
    }
    size_t take = static_cast<size_t>(std::min<uint64>(available, size));
    for (size_t done = 0; done < take;) {
        size_t at = (fInHead + done) % kRingBytes;
        size_t run = std::min(take - done, kRingBytes - at);
        std::memcpy(into + done, fInBytes + at, run);
        done += run;
    }
    if (take > 0) {
        fInHead += take;
        fIn->head.store(fInHead, std::memory_order_release);
    }
    return take;
}

bool SharedRing::Readable() const
{
    // A ring the peer spoilt counts as readable: the read that finds so ends the connection.
    return fCorrupt || fIn->tail.load(std::memory_order_acquire) != fInHead;
}

bool SharedRing::ReaderMustRing()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (fIn->writerWaits.load(std::memory_order_relaxed) == 0)
        return false;
    return fIn->writerWaits.exchange(0, std::memory_order_acq_rel) != 0;
}

bool SharedRing::ArmReaderSleep(Sleep how)
{
    fIn->readerSleeps.store(static_cast<uint32>(how), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Readable()) {
        fIn->readerSleeps.store(0, std::memory_order_relaxed);
        return false;
    }
    fArmedAs = static_cast<uint32>(how);
    return true;
}

bool SharedRing::DisarmReaderSleep()
{
    uint32 now = fIn->readerSleeps.load(std::memory_order_relaxed);
    if (now != 0)
        fIn->readerSleeps.store(0, std::memory_order_relaxed);
    bool taken = fArmedAs != 0 && now != fArmedAs;
    fArmedAs = 0;
    return taken;
}

} // namespace kivel::platform
