#include "LogOutput.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OS.h>

namespace kivel::relay {

LogOutput::LogOutput(int fd) : fFd(fd)
{
    (void)fStop.Init(); // without it a stop cannot cut a wait for room short (poll passes over fd -1)
    struct stat info;
    if (platform::sys::Fstat(fd, &info) != B_OK)
        return;
    if (S_ISSOCK(info.st_mode)) {
        fSocket = true;
    } else if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
        // Opened anew, a pipe or a terminal gives a description of the daemon's own, whose
        // O_NONBLOCK nobody else sees. (A pipe without a reader cannot be opened: then the
        // inherited one, whose writes fail at once.)
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (platform::sys::Open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY, &fOwn) == B_OK)
            fFd = fOwn.Get();
    }
}

void LogOutput::Stop()
{
    fStopping.store(true, std::memory_order_release);
    fStop.Stop();
}

bool LogOutput::WaitWritable()
{
    pollfd items[2] = {{fFd, POLLOUT, 0}, {fStop.Fd(), POLLIN, 0}};
    bigtime_t deadline = fStopping.load(std::memory_order_acquire) ? 0 : B_INFINITE_TIMEOUT;
    int ready = 0;
    return platform::sys::Poll(items, 2, deadline, &ready) == B_OK && (items[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

bool LogOutput::Write(const char* text, size_t size)
{
    while (size > 0) {
        if (!WaitWritable())
            return false;
        // At most what a pipe takes at once once it says it is writable, for a descriptor
        // that could not be made one that never blocks.
        size_t chunk = std::min<size_t>(size, PIPE_BUF);
        ssize_t written = fSocket ? ::send(fFd, text, chunk, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fFd, text, chunk);
        if (written > 0) {
            text += written;
            size -= static_cast<size_t>(written);
        } else if (!(written < 0 && errno == EAGAIN)) {
            return false; // the reader is gone, or the descriptor is no good
        }
    }
    return true;
}

bool WritesToJournal(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    char end = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2)
        return false;
    struct stat info;
    return platform::sys::Fstat(fd, &info) == B_OK && info.st_dev == device && info.st_ino == inode;
}

} // namespace kivel::relay
