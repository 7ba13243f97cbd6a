#include "Channel.h"

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>

#include "OS.h"
#include "WaitPolicy.h"

namespace kivel::platform {

Channel::Channel(sys::UniqueFd socket, Listener* listener)
    : fSocket(std::move(socket)), fListener(listener), fKind(Kind::kUndecided)
{
}

Channel::Channel(sys::UniqueFd socket, std::unique_ptr<SharedRing> ring, Listener* listener)
    : fSocket(std::move(socket)),
      fListener(listener),
      fKind(ring ? Kind::kRing : Kind::kSocket),
      fRing(std::move(ring))
{
}

void Channel::Shutdown()
{
    if (fSocket.Valid())
        ::shutdown(fSocket.Get(), SHUT_RDWR); // wakes anyone polling it; the descriptor stays ours
}

size_t Channel::Write(iovec* vectors, int count, status_t* error)
{
    *error = B_OK;
    if (KindNow() != Kind::kRing) {
        size_t n;
        *error = sys::SendVectorsNow(fSocket.Get(), vectors, count, &n);
        return *error == B_OK ? n : 0;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += vectors[i].iov_len;
    // What does not fit waits for the reader's doorbell, asked for before looking again:
    // room that comes meanwhile is used at once.
    size_t n = fRing->Write(vectors, count);
    while (n < total && !fRing->Corrupt() && !fRing->ArmWriterWait())
        n += fRing->Write(vectors, count, n);
    if (fRing->Corrupt()) {
        *error = B_BAD_DATA;
        return 0;
    }
    if (n == 0)
        return 0;
    switch (fRing->WriterMustWake()) {
    case SharedRing::Sleep::kAwake:
        break;
    case SharedRing::Sleep::kOnFutex:
        fRing->WakeReader();
        break;
    case SharedRing::Sleep::kOnSocket: {
        size_t rung;
        // A reader gone is told by the socket; a full socket holds doorbells enough.
        if (status_t status = sys::SendNow(fSocket.Get(), &kDoorbell, 1, &rung); status != B_OK)
            *error = status;
        break;
    }
    }
    return n;
}

status_t Channel::WaitForRoom(bigtime_t deadline)
{
    if (!UsesRing())
        return sys::PollUntil(fSocket.Get(), POLLOUT, deadline);
    // Through a ring, room is rung at the socket.
    status_t status = sys::PollUntil(fSocket.Get(), POLLIN, deadline);
    char bells[64];
    size_t got;
    if (status == B_OK && sys::ReceiveNow(fSocket.Get(), bells, sizeof bells, &got) != B_OK)
        status = B_BAD_PORT_ID;
    return status;
}

status_t Channel::Read(char* into, size_t size, size_t* received)
{
    switch (KindNow()) {
    case Kind::kSocket:
        return sys::ReceiveNow(fSocket.Get(), into, size, received);
    case Kind::kUndecided:
        return ReadFirst(into, size, received);
    case Kind::kRing:
        break;
    }
    // A large frame is taken a quarter of the ring at a time, the writer rung after each: it
    // fills the ring again while the rest is copied out, instead of waiting for all of it.
    size = std::min(size, SharedRing::kRingBytes / 4);
    for (int pass = 0;; ++pass) {
        *received = fRing->Read(into, size);
        if (fRing->Corrupt()) {
            fRefused = true;
            return B_BAD_PORT_ID;
        }
        if (*received > 0) {
            fEmptyWakes.Paid();
            if (fRing->ReaderMustRing())
                RingDoorbell();
            return B_OK;
        }
        if (pass > 0)
            break;
        // Nothing in the ring: what the socket has are doorbells, or its end. Emptied only
        // now, so that a reader polling the ring makes no call while bytes come. At its end,
        // the ring may still hold the last frames: it is read once more.
        if (!DrainSocket())
            fSocketEnded = true;
    }
    return fSocketEnded ? B_BAD_PORT_ID : B_OK;
}

status_t Channel::ReadFirst(char* into, size_t size, size_t* received)
{
    sys::UniqueFd file;
    if (status_t status = sys::ReceiveWithDescriptor(fSocket.Get(), into, 1, received, &file); status != B_OK)
        return status;
    if (*received == 0)
        return B_OK;
    if (!file.Valid()) {
        // A peer without a ring: that byte begins its first frame, and the rest follows it.
        fKind.store(Kind::kSocket, std::memory_order_release);
        size_t more = 0;
        status_t status = size > 1 ? sys::ReceiveNow(fSocket.Get(), into + 1, size - 1, &more) : B_OK;
        *received += more;
        return status == B_BAD_PORT_ID && *received > 0 ? B_OK : status;
    }
    *received = 0;
    if (into[0] != kRingHello || SharedRing::Adopt(file.Get(), &fRing) != B_OK) {
        fRefused = true;
        return B_OK;
    }
    fKind.store(Kind::kRing, std::memory_order_release);
    return Read(into, size, received);
}

bool Channel::DrainSocket()
{
    bool rung = false;
    bool open = true;
    for (;;) {
        char bells[64];
        size_t got;
        if (sys::ReceiveNow(fSocket.Get(), bells, sizeof bells, &got) != B_OK) {
            open = false;
            break;
        }
        rung |= got > 0;
        if (got < sizeof bells)
            break;
    }
    // Without output waiting for room they rang for nothing, or for bytes the next read takes,
    // which pays for them.
    if (rung && fListener != nullptr && !fListener->DoorbellsTaken()) {
        ChargeEmptyWake();
        return open && !fRefused;
    }
    return open;
}

bool Channel::TakeDoorbells()
{
    if (DrainSocket())
        return true;
    fSocketEnded = true;
    return false;
}

void Channel::ChargeEmptyWake()
{
    if (!fEmptyWakes.Charge() || fRefused)
        return;
    fRefused = true;
    if (fListener != nullptr)
        fListener->RangForNothing();
}

void Channel::RingDoorbell()
{
    size_t rung;
    (void)sys::SendNow(fSocket.Get(), &kDoorbell, 1, &rung); // a writer gone is told by its socket
}

bool Channel::ReadableNow() const
{
    return UsesRing() ? fRing->Readable() : sys::PollUntil(fSocket.Get(), POLLIN, 0) == B_OK;
}

status_t Channel::SleepReadable(bigtime_t deadline, bool alone)
{
    if (alone && WaitPolicy::PooledSleepsOnFutex(UsesRing())) {
        // The socket's end is looked at between slices, so that a peer that died is noticed soon.
        while (fRing->ArmReaderSleep(SharedRing::Sleep::kOnFutex)) {
            bigtime_t left = deadline == B_INFINITE_TIMEOUT ? WaitPolicy::kPooledFutexSlice : deadline - system_time();
            if (left <= 0) {
                fRing->DisarmReaderSleep();
                return B_TIMED_OUT;
            }
            fRing->SleepOnFutex(std::min(left, WaitPolicy::kPooledFutexSlice));
            fRing->DisarmReaderSleep();
            if (fRing->Readable() || sys::PollUntil(fSocket.Get(), POLLIN, 0) == B_OK)
                break;
        }
        return B_OK;
    }
    if (!ArmReaderSleep(SharedRing::Sleep::kOnSocket))
        return B_OK;
    status_t status = sys::PollUntil(fSocket.Get(), POLLIN, deadline);
    Woke();
    return status;
}

} // namespace kivel::platform
