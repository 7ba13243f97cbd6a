// The far end of a kit connection, for a test that plays the peer process byte by byte: it
// speaks through the ring the connecting side passed with its first byte, or through the
// socket alone when none came. Blocking, for a forked child that serves one connection.
#ifndef KIVEL_TESTS_PLATFORM_PEER_STREAM_H
#define KIVEL_TESTS_PLATFORM_PEER_STREAM_H

#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "SharedRing.h"
#include "Sys.h"

namespace kivel::test {

// The constructor settles how bytes travel for the object's whole life: a hello byte that comes
// with a descriptor sets up fRing, while other first bytes are kept in fHeld as data. ReadExactly
// and WriteAll branch on fRing. With a ring, the socket carries nothing but doorbell bytes, sent
// to wake the far side and drained after waking this one, and its closing ends a wait. The caller
// keeps ownership of the descriptor, which is not closed here.
class PeerStream {
public:
    explicit PeerStream(int fd) : fFd(fd)
    {
        char first;
        size_t got = 0;
        platform::sys::UniqueFd file;
        // Success with got still 0 polls again; a failed poll or receive ends the loop, and fRing
        // and fHeld then both stay empty.
        while (WaitFor(POLLIN) && platform::sys::ReceiveWithDescriptor(fFd, &first, 1, &got, &file) == B_OK
               && got == 0) {
        }
        if (got == 1 && file.Valid() && first == platform::kRingHello)
            (void)platform::SharedRing::Adopt(file.Get(), &fRing);
        else if (got == 1)
            fHeld.assign(1, first);
    }

    bool ReadExactly(void* into, size_t size)
    {
        char* to = static_cast<char*>(into);
        // Asked for 4 bytes with one held, this copies that one and leaves 3 for the socket.
        size_t done = std::min(size, fHeld.size());
        std::memcpy(to, fHeld.data(), done);
        fHeld.erase(0, done);
        while (done < size) {
            if (!fRing) {
                ssize_t n = ::recv(fFd, to + done, size - done, MSG_WAITALL);
                if (n <= 0)
                    return false;
                done += static_cast<size_t>(n);
                continue;
            }
            size_t n = fRing->Read(to + done, size - done);
            done += n;
            if (n > 0 && fRing->ReaderMustRing())
                Ring();
            if (n == 0 && fRing->ArmReaderSleep()) {
                bool open = WaitFor(POLLIN) && Drain();
                fRing->DisarmReaderSleep();
                // The peer may have written its last bytes just before closing, so a closed socket
                // ends the read only once the ring is empty too.
                if (!open && !fRing->Readable())
                    return false;
            }
        }
        return true;
    }

    void WriteAll(const std::string& bytes)
    {
        if (!fRing) {
            (void)::send(fFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            return;
        }
        iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
        for (size_t done = 0; done < bytes.size();) {
            size_t n = fRing->Write(&vector, 1, done);
            done += n;
            if (n > 0)
                Wake();
            // A full ring blocks here until the reader makes room; if the socket closes instead,
            // the rest of the bytes are dropped without a report.
            if (n == 0 && fRing->ArmWriterWait() && !(WaitFor(POLLIN) && Drain()))
                return;
        }
    }

private:
    bool WaitFor(short events)
    {
        pollfd item{fFd, events, 0};
        return ::poll(&item, 1, -1) == 1;
    }
    // False at the end of the stream.
    bool Drain()
    {
        char bells[64];
        ssize_t n = ::recv(fFd, bells, sizeof bells, MSG_DONTWAIT);
        // An empty socket gives -1, which still counts as open.
        return n != 0;
    }
    void Ring() { (void)::send(fFd, &platform::kDoorbell, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }
    void Wake()
    {
        platform::SharedRing::Sleep how = fRing->WriterMustWake();
        if (how == platform::SharedRing::Sleep::kOnFutex)
            fRing->WakeReader();
        else if (how == platform::SharedRing::Sleep::kOnSocket)
            Ring();
    }

    int fFd;
    std::unique_ptr<platform::SharedRing> fRing;
    std::string fHeld;
};

} // namespace kivel::test

#endif
