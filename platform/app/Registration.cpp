/*
 * Announces running applications to each other through one small text file per process in a shared
 * runtime directory, with a file lock as the sign of life. Publish writes and locks an entry, then
 * keeps its descriptor in the Registration, so the lock lasts as long as the object or the
 * process. Both lookups go through ReadLive, which probes that lock: if it can be taken, the entry
 * is stale and gets removed; if it is refused, the text is parsed.
 */
#include "Registration.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Errors.h"
#include "RuntimeDir.h"

namespace kivel::platform {

namespace {

// Open-file-description locks: unlike classic POSIX locks they are not dropped when another
// descriptor of the same file in this process is closed (as a roster listing does), and they
// conflict between two descriptors of one process, so probing our own entry tells the truth.
bool TryLock(int fd, short type)
{
    // Zero initialisation matters: a start and length of 0 cover the whole file, and l_pid must be
    // 0 for this kind of lock.
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Turns a signature of any length, slashes included, into a number that fits a file name.
// Processes exclude each other only if they compute the same value for the same signature.
uint64 Fnv1a(const char* text)
{
    uint64 hash = 1469598103934665603ull;
    for (; *text != '\0'; ++text) {
        hash ^= static_cast<unsigned char>(*text);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string SignatureLockPath(const std::string& runtimeDir, const char* signature)
{
    // The longest result needs 27 bytes: 5 for "/sig-", 16 hex digits, 5 for ".lock" and the
    // terminator.
    char name[40];
    std::snprintf(name, sizeof name, "/sig-%016" PRIx64 ".lock", Fnv1a(signature));
    return runtimeDir + name;
}

struct Entry {
    app_info info;
    bigtime_t started = 0;
};

std::string Serialize(const app_info& info, bigtime_t started)
{
    char buffer[64 + B_MIME_TYPE_LENGTH + B_PATH_NAME_LENGTH + 128];
    int length = std::snprintf(buffer, sizeof buffer,
                               "kivel-app 1\nteam=%d\nthread=%d\nport=%d\nflags=%u\nstarted=%" PRId64
                               "\nsignature=%s\npath=%s\n",
                               info.team, info.thread, info.port, info.flags, started,
                               info.signature, info.path);
    // snprintf returns the length it wanted to write, which can exceed the buffer, so the copy is
    // capped at what is really there.
    return std::string(buffer, std::min<size_t>(length, sizeof buffer - 1));
}

// Cuts the value to fit and always terminates it. `size` must be at least 1, since size - 1 would
// wrap around at 0.
void CopyField(char* to, size_t size, const char* from, size_t length)
{
    length = std::min(length, size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

bool Parse(const std::string& text, Entry* entry)
{
    if (text.rfind("kivel-app 1\n", 0) != 0)
        return false;
    bool haveTeam = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false; // a file still being written has no final newline
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        size_t equals = line.find('=');
        // Lines without '=' and unknown keys are skipped. Splitting at the first '=' keeps later
        // ones in the value: "path=/a=b" gives "/a=b".
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        std::string value(line.substr(equals + 1));
        if (key == "team") {
            entry->info.team = std::atoi(value.c_str());
            haveTeam = true;
        } else if (key == "thread") {
            entry->info.thread = std::atoi(value.c_str());
        } else if (key == "port") {
            entry->info.port = std::atoi(value.c_str());
        } else if (key == "flags") {
            entry->info.flags = static_cast<uint32>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "started") {
            entry->started = std::strtoll(value.c_str(), nullptr, 10);
        } else if (key == "signature") {
            CopyField(entry->info.signature, sizeof entry->info.signature, value.data(), value.size());
        } else if (key == "path") {
            CopyField(entry->info.path, sizeof entry->info.path, value.data(), value.size());
        }
    }
    // Only the team is required; other absent fields keep their initial values.
    return haveTeam;
}

// Reads one registration file; false when it is stale (then it is removed), unreadable or
// not yet complete.
bool ReadLive(const std::string& path, Entry* entry)
{
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid())
        return false;
    // A read lock is all a read-only descriptor may take, and it still conflicts with the write
    // lock Publish holds. Several readers can probe at once without mistaking each other for the
    // owner.
    if (TryLock(fd.Get(), F_RDLCK)) {
        // Nobody holds it: its process is gone. Remove it unless it was replaced meanwhile.
        struct stat opened, current;
        if (::fstat(fd.Get(), &opened) == 0 && ::stat(path.c_str(), &current) == 0
            && opened.st_ino == current.st_ino && opened.st_dev == current.st_dev) {
            ::unlink(path.c_str());
            // Replaces the four characters of ".app", so "12.app" leads to "12.sock", the dead
            // process's socket.
            std::string socket = path.substr(0, path.size() - 4) + ".sock";
            ::unlink(socket.c_str());
        }
        return false;
    }
    char buffer[4096];
    ssize_t length = ::pread(fd.Get(), buffer, sizeof buffer, 0);
    if (length <= 0)
        return false;
    return Parse(std::string(buffer, static_cast<size_t>(length)), entry);
}

} // namespace

status_t Registration::Publish(const std::string& runtimeDir, const app_info& info,
                               std::unique_ptr<Registration>* out)
{
    std::unique_ptr<Registration> registration(new Registration);
    uint32 launch = info.flags & B_LAUNCH_MASK;
    if (launch == B_SINGLE_LAUNCH || launch == B_EXCLUSIVE_LAUNCH) {
        // The lock is taken before any entry is written, so a second instance is turned away
        // without leaving one behind. The lock file itself stays on disk; only the lock on it
        // counts.
        std::string lockPath = SignatureLockPath(runtimeDir, info.signature);
        sys::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock.Valid())
            return status_from_errno(errno);
        if (!TryLock(lock.Get(), F_WRLCK))
            return B_ALREADY_RUNNING;
        // Handing the lock to the object now means an early return below releases it again.
        registration->fSignatureLock = std::move(lock);
    }

    // Written aside and renamed into place, so that a reader never sees half an entry, and
    // locked before the rename, so that it is never taken for a dead one.
    std::string path = RegistrationPath(runtimeDir, info.team);
    std::string temporary = path + ".new";
    sys::UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.Valid())
        return status_from_errno(errno);
    if (!TryLock(fd.Get(), F_WRLCK))
        return B_BUSY;
    std::string text = Serialize(info, system_time());
    if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())
        || ::rename(temporary.c_str(), path.c_str()) != 0) {
        status_t status = status_from_errno(errno);
        ::unlink(temporary.c_str());
        return status;
    }
    registration->fInfoFd = std::move(fd);
    // Set only after the rename succeeded, so that destroying a half-made registration does not
    // delete an entry at that path.
    registration->fPath = path;
    *out = std::move(registration);
    return B_OK;
}

Registration::~Registration()
{
    // The destructor's body runs before the members are destroyed, so the entry disappears while
    // its lock is still held.
    if (!fPath.empty())
        ::unlink(fPath.c_str());
}

status_t ListRegistrations(const std::string& runtimeDir, std::vector<app_info>* out)
{
    DIR* dir = ::opendir(runtimeDir.c_str());
    if (dir == nullptr)
        return status_from_errno(errno);
    std::vector<Entry> entries;
    while (dirent* item = ::readdir(dir)) {
        size_t length = std::strlen(item->d_name);
        // Demands at least one character before the extension, which also keeps length - 4 from
        // wrapping. A temporary "12.app.new" is passed over because it ends in ".new".
        if (length < 5 || std::strcmp(item->d_name + length - 4, ".app") != 0)
            continue;
        Entry entry;
        if (ReadLive(runtimeDir + "/" + item->d_name, &entry))
            entries.push_back(entry);
    }
    ::closedir(dir);
    // Oldest first; equal start times fall back to the team id, so the order does not depend on
    // how the directory is read.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.started != b.started ? a.started < b.started : a.info.team < b.info.team;
    });
    out->clear();
    for (const Entry& entry : entries)
        out->push_back(entry.info);
    return B_OK;
}

status_t ReadRegistration(const std::string& runtimeDir, team_id team, app_info* out)
{
    Entry entry;
    // The team inside the file must match the one asked for, and every kind of failure gives the
    // same error.
    if (team <= 0 || !ReadLive(RegistrationPath(runtimeDir, team), &entry) || entry.info.team != team)
        return B_BAD_TEAM_ID;
    *out = entry.info;
    return B_OK;
}

} // namespace kivel::platform
