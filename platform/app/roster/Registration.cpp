#include "roster/Registration.h"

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

// More than a registration ever holds: a longer file is not one of ours.
constexpr size_t kMaxRegistrationSize = 4096;
constexpr const char kFormatLine[] = "kivel-app 2\n";

// MIME types are ASCII; folded by hand, so that the user's locale has no say in it.
// Open-file-description locks: unlike classic POSIX locks they are not dropped when another
// descriptor of the same file in this process is closed (as a roster listing does), and they
// conflict between two descriptors of one process, so probing our own entry tells the truth.
bool TryLock(int fd, short type)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Of the signature as it compares, so that one spelled in another case claims the same lock.
uint64 Fnv1a(const char* text)
{
    uint64 hash = 1469598103934665603ull;
    for (; *text != '\0'; ++text) {
        hash ^= static_cast<unsigned char>(FoldSignatureCase(*text));
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string SignatureLockPath(const std::string& runtimeDir, const char* signature)
{
    char name[40];
    std::snprintf(name, sizeof name, "/sig-%016" PRIx64 ".lock", Fnv1a(signature));
    return runtimeDir + name;
}

// The lock file of a single-launch signature stays between runs and is shared by every
// instance, so it cannot be made afresh each time; it is opened only when it is a plain file
// of ours: never through a link someone planted there (which could make us create a file
// elsewhere), never blocking on a fifo.
status_t OpenSignatureLock(const std::string& path, sys::UniqueFd* out)
{
    sys::UniqueFd fd;
    status_t status = sys::Open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, &fd, 0600);
    if (status == B_LINK_LIMIT) // ELOOP: O_NOFOLLOW met a link
        return B_PERMISSION_DENIED;
    if (status != B_OK)
        return status;
    struct stat info;
    if (status_t status = sys::Fstat(fd.Get(), &info); status != B_OK)
        return status;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return B_PERMISSION_DENIED;
    *out = std::move(fd);
    return B_OK;
}

std::string Serialize(const RegisteredApp& app)
{
    char buffer[128 + B_MIME_TYPE_LENGTH + B_PATH_NAME_LENGTH + 128];
    int length = std::snprintf(buffer, sizeof buffer,
                               "%steam=%" PRId32 "\ninstance=%016" PRIx64 "\nthread=%" PRId32
                               "\nport=%" PRId32 "\nflags=%" PRIu32 "\nstarted=%" PRId64
                               "\nsignature=%s\npath=%s\n",
                               kFormatLine, app.info.team, app.instance, app.info.thread,
                               app.info.port, app.info.flags, app.started, app.info.signature,
                               app.info.path);
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof buffer - 1));
}

void CopyField(char* to, size_t size, const char* from, size_t length)
{
    length = std::min(length, size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

bool Parse(const std::string& text, RegisteredApp* entry)
{
    if (text.rfind(kFormatLine, 0) != 0)
        return false;
    bool haveTeam = false;
    bool haveInstance = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false; // a file cut short
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        std::string value(line.substr(equals + 1));
        if (key == "team") {
            entry->info.team = std::atoi(value.c_str());
            haveTeam = true;
        } else if (key == "instance") {
            entry->instance = std::strtoull(value.c_str(), nullptr, 16);
            haveInstance = entry->instance != 0;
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
    return haveTeam && haveInstance;
}

// Reads one registration file; false when it is stale (then it is removed, and the socket of
// its instance with it), unreadable or not one of ours.
bool ReadLive(const std::string& runtimeDir, const std::string& path, RegisteredApp* entry)
{
    sys::UniqueFd fd;
    if (sys::Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, &fd, 0) != B_OK)
        return false;
    struct stat opened;
    if (sys::Fstat(fd.Get(), &opened) != B_OK || !S_ISREG(opened.st_mode))
        return false;
    // A file is complete and locked before it gets its name (Publish), and never changes
    // after: what is read here is whole whether or not its process still lives.
    std::string text;
    if (sys::ReadAll(fd.Get(), kMaxRegistrationSize, &text) != B_OK)
        return false;
    bool parsed = Parse(text, entry);
    if (TryLock(fd.Get(), F_RDLCK)) {
        // Nobody holds it: its process is gone. Remove it unless it was replaced meanwhile.
        struct stat current;
        if (sys::Lstat(path.c_str(), &current) == B_OK && opened.st_ino == current.st_ino
            && opened.st_dev == current.st_dev) {
            (void)sys::Unlink(path.c_str());
            if (parsed)
                (void)sys::Unlink(SocketPath(runtimeDir, entry->info.team, entry->instance).c_str());
        }
        return false;
    }
    return parsed;
}

} // namespace

status_t Registration::Publish(const std::string& runtimeDir, const app_info& info, uint64 instance,
                               std::unique_ptr<Registration>* out)
{
    std::unique_ptr<Registration> registration(new Registration);
    uint32 launch = info.flags & B_LAUNCH_MASK;
    if (launch == B_SINGLE_LAUNCH || launch == B_EXCLUSIVE_LAUNCH) {
        sys::UniqueFd lock;
        if (status_t status = OpenSignatureLock(SignatureLockPath(runtimeDir, info.signature), &lock);
            status != B_OK)
            return status;
        if (!TryLock(lock.Get(), F_WRLCK))
            return B_ALREADY_RUNNING;
        registration->fSignatureLock = std::move(lock);
    }

    // Written aside and renamed into place, so that a reader never sees half an entry, and
    // locked before the rename, so that it is never taken for a dead one. Whatever stands at
    // the temporary name (left by an earlier process of this pid, or planted) is removed, a
    // link and not what it points to, and the file is made new there: O_EXCL never follows a
    // link, so nothing is written anywhere but here. The rename replaces a link at the final
    // name, never what it points to.
    std::string path = RegistrationPath(runtimeDir, info.team);
    std::string temporary = path + ".new";
    (void)sys::Unlink(temporary.c_str()); // usually there is none
    sys::UniqueFd fd;
    if (status_t status = sys::Open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, &fd, 0600);
        status != B_OK)
        return status;
    RegisteredApp entry;
    entry.info = info;
    entry.instance = instance;
    entry.started = system_time();
    std::string text = Serialize(entry);
    status_t status = TryLock(fd.Get(), F_WRLCK) ? B_OK : B_BUSY;
    if (status == B_OK)
        status = sys::WriteFully(fd.Get(), text.data(), text.size());
    if (status == B_OK)
        status = sys::Rename(temporary.c_str(), path.c_str());
    if (status != B_OK) {
        (void)sys::Unlink(temporary.c_str());
        return status;
    }
    registration->fInfoFd = std::move(fd);
    registration->fPath = path;
    *out = std::move(registration);
    return B_OK;
}

Registration::~Registration()
{
    if (!fPath.empty())
        (void)sys::Unlink(fPath.c_str());
}

status_t ListRegistrations(const std::string& runtimeDir, std::vector<RegisteredApp>* out)
{
    DIR* dir = ::opendir(runtimeDir.c_str());
    if (dir == nullptr)
        return status_from_errno(errno);
    std::vector<RegisteredApp> entries;
    while (dirent* item = ::readdir(dir)) {
        size_t length = std::strlen(item->d_name);
        if (length < 5 || std::strcmp(item->d_name + length - 4, ".app") != 0)
            continue;
        RegisteredApp entry;
        if (ReadLive(runtimeDir, runtimeDir + "/" + item->d_name, &entry))
            entries.push_back(entry);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const RegisteredApp& a, const RegisteredApp& b) {
        return a.started != b.started ? a.started < b.started : a.info.team < b.info.team;
    });
    *out = std::move(entries);
    return B_OK;
}

status_t ReadRegistration(const std::string& runtimeDir, team_id team, RegisteredApp* out)
{
    RegisteredApp entry;
    if (team <= 0 || !ReadLive(runtimeDir, RegistrationPath(runtimeDir, team), &entry)
        || entry.info.team != team)
        return B_BAD_TEAM_ID;
    *out = entry;
    return B_OK;
}

status_t FindRegistration(const std::string& runtimeDir, const char* signature, RegisteredApp* out)
{
    std::vector<RegisteredApp> apps;
    if (ListRegistrations(runtimeDir, &apps) != B_OK)
        return B_ERROR;
    for (const RegisteredApp& app : apps) {
        if (SameSignature(app.info.signature, signature)) {
            *out = app;
            return B_OK;
        }
    }
    return B_ERROR;
}

uint64 PeerInstance(int socket, team_id team)
{
    sys::UniqueFd process;
    status_t known = sys::PeerPidFd(socket, &process);
    if (known != B_OK && known != B_UNSUPPORTED)
        return 0; // the peer is gone already
    std::string dir;
    RegisteredApp app;
    if (RuntimeDirectory(&dir) != B_OK || ReadRegistration(dir, team, &app) != B_OK)
        return 0;
    // A pid passes to another process only once its own is reaped: if the peer still holds
    // its pid now, after the registration was read, that registration was its own. Without a
    // pidfd (kernels before 6.5) a peer that connected and ended at once could, in the
    // moment before this read, hand its pid to a process that registered: not told apart.
    if (known == B_OK && !sys::ProcessHoldsPid(process.Get()))
        return 0;
    return app.instance;
}

} // namespace kivel::platform
