// Who is at the other end: a process that got the pid of a dead one is not that one; links
// planted in the runtime directory lead no write elsewhere; another user's process is turned
// away at the socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Messenger.h>
#include <Roster.h>

#include "ChildProcesses.h"
#include "FaultSupport.h"
#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::test;
using namespace kivel::test::faults;
namespace relay = kivel::relay;

constexpr const char* kEcho = "application/x-vnd.kivel-fault-echo";

// The first `name` on PATH, or empty.
std::string OnPath(const char* name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    for (const char* folder : {"/usr/sbin", "/sbin"}) {
        std::string candidate = std::string(folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// --- Pid reuse.

TEST(PidReuse, AMessengerForAnEndedInstanceDoesNotReachTheNextOneUnderItsPid)
{
    std::string unshare = OnPath("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "unshare (util-linux) is not installed: no PID namespace to reuse pids in";
    IsolatedSystem system;
    Child::Options options;
    options.out = Child::Stream::kPipe;
    options.err = Child::Stream::kFile;
    options.errFile = system.BootVolume() + "/namespace.err";
    // The helper is the first process of a PID namespace of its own, where nothing else takes
    // pids; whatever it starts dies with it (and it with unshare).
    Child run(unshare,
              {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child",
               FaultAppProgram("fault-pid-reuse"), DaemonProgram(), ServerProgram()},
              options);
    std::map<std::string, std::string> said;
    for (;;) {
        std::string line = run.ReadLine(30000000);
        if (line.empty() || line == "done")
            break;
        size_t space = line.find(' ');
        said[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        if (line.rfind("skip ", 0) == 0)
            break;
    }
    int status = run.Wait(10000000);
    std::string errors = ReadFile(options.errFile);
    // unshare says why it could not make the namespaces; anything else is the helper's failure.
    if (said.empty() && errors.rfind("unshare:", 0) == 0)
        GTEST_SKIP() << "no PID namespace here: " << errors;
    ASSERT_FALSE(said.empty()) << "the helper said nothing (exit status " << status << "): " << errors;
    if (said.count("skip") != 0)
        GTEST_SKIP() << said["skip"];
    ASSERT_EQ(said["before"], "direct='ECHR' relay='ECHR'") << "A was not reached while it ran";
    ASSERT_EQ(said.count("reused"), 1u) << ReadFile(options.errFile);
    EXPECT_EQ(said["valid"], "0") << "a messenger for the ended instance says it is valid";
    // The direct send must fail; an 'ECHR' is B's answer to what was meant for A.
    EXPECT_EQ(said["direct"].find("status=0 "), std::string::npos)
        << "the send for the ended instance went through to the process under its pid: " << said["direct"];
    // Relayed, it is the error reply: no such server runs (any more).
    auto errorReply = [](status_t status) {
        std::ostringstream text;
        text << "status=0 what=" << relay::CodeText(relay::kErrorReply) << " kivel=" << status;
        return text.str();
    };
    EXPECT_TRUE(said["relay"] == errorReply(relay::kNoServerStatus) || said["relay"] == errorReply(relay::kServerGoneStatus))
        << "the daemon took the process under the old server's pid for that server: " << said["relay"];
}

// --- Planted links.

uint64 Fnv1a(const std::string& text)
{
    uint64 hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

TEST(PlantedLinks, NoWriteGoesThroughALinkInTheRuntimeDirectory)
{
    constexpr const char* kSingle = "application/x-vnd.kivel-fault-single";
    IsolatedSystem system;
    TempDir elsewhere("kivel-elsewhere");
    const std::string precious = "precious\n";
    auto makeFile = [&](const std::string& name) {
        std::string path = elsewhere.Path() + "/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(::write(fd, precious.data(), precious.size()), static_cast<ssize_t>(precious.size()));
        ::close(fd);
        return path;
    };

    // A shell that waits for a line and then becomes the application: its pid is known before
    // the application starts, and so are the names the application will use.
    Child::Options options;
    options.in = Child::Stream::kPipe;
    Child app("/bin/sh", {"-c", "read go && exec \"$0\" \"$@\"", ServerProgram(), kSingle, "--single"}, options);
    const std::string runtime = system.RuntimeDir();
    const std::string team = runtime + "/" + std::to_string(app.Pid());
    char lockName[64];
    std::snprintf(lockName, sizeof lockName, "/sig-%016" PRIx64 ".lock", Fnv1a(kSingle));

    struct Plant {
        std::string link;
        std::string target;
        bool existing; // the target is a file that must keep its content; else it must not appear
    };
    const Plant plants[] = {
        {team + ".app", makeFile("registration"), true},
        {team + ".app.new", makeFile("registration-being-written"), true},
        {team + ".sock", elsewhere.Path() + "/socket", false},
        {runtime + lockName, elsewhere.Path() + "/signature-lock", false},
    };
    for (const Plant& plant : plants)
        ASSERT_EQ(::symlink(plant.target.c_str(), plant.link.c_str()), 0) << plant.link;

    auto untouched = [&](const Plant& plant) {
        struct stat info;
        if (!plant.existing)
            return ::lstat(plant.target.c_str(), &info) != 0;
        return ReadFile(plant.target) == precious && ::lstat(plant.target.c_str(), &info) == 0
               && (info.st_mode & 07777) == 0600;
    };
    auto allUntouched = [&] {
        for (const Plant& plant : plants) {
            if (!untouched(plant))
                return false;
        }
        return true;
    };

    ASSERT_TRUE(app.WriteLine("go"));
    // It either starts (and registers) or refuses to; both are fine, as long as it is done. A
    // write through a link ends the wait too, since no registration may be seen then.
    EXPECT_TRUE(WaitUntil([&] { return be_roster->IsRunning(kSingle) || ProcessState(app.Pid()) == 'Z'
                                       || !allUntouched(); },
                          10000000));
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.link + " -> " + plant.target);
        EXPECT_TRUE(untouched(plant)) << (plant.existing ? "written through the link: " + ReadFile(plant.target)
                                                         : std::string("created through the link"));
    }
}

// --- Another user at the socket.

// A user that exists for the length of a test.
class TemporaryUser {
public:
    TemporaryUser() : fName("kvfault" + std::to_string(::getpid() % 100000))
    {
        std::string useradd = OnPath("useradd");
        if (useradd.empty() || OnPath("userdel").empty())
            return;
        if (::getpwnam(fName.c_str()) != nullptr) {
            // Left by an earlier run that was killed before it could remove it.
            Child remove(OnPath("userdel"), {fName});
            remove.Wait(30000000);
        }
        Child add(useradd, {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", fName});
        if (add.Wait(30000000) != 0)
            return;
        fAdded = true;
        if (passwd* entry = ::getpwnam(fName.c_str())) {
            fUid = entry->pw_uid;
            fGid = entry->pw_gid;
        }
    }
    ~TemporaryUser()
    {
        if (!fAdded)
            return;
        Child remove(OnPath("userdel"), {fName});
        remove.Wait(30000000);
    }
    bool Exists() const { return fAdded && fUid != 0; }
    uid_t Uid() const { return fUid; }
    gid_t Gid() const { return fGid; }

private:
    std::string fName;
    bool fAdded = false;
    uid_t fUid = 0;
    gid_t fGid = 0;
};

// What one connection to `socket` with `frame` on it came to, from a child process that is
// `user` (or this process's user when null).
enum Probe { kAnswered = 1, kRefused = 2, kHeld = 3, kNoConnect = 4, kNoUser = 5 };

int ProbeAs(const TemporaryUser* user, const std::string& socket, const std::string& frame)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), std::min(socket.size() + 1, sizeof address.sun_path - 1));
    pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: this is a fork of a process with threads.
        if (user != nullptr
            && (::setgroups(0, nullptr) != 0 || ::setgid(user->Gid()) != 0 || ::setuid(user->Uid()) != 0))
            ::_exit(kNoUser);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(kNoConnect);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            ::_exit(kRefused);
        pollfd item{fd, POLLIN, 0};
        if (::poll(&item, 1, 10000) <= 0)
            ::_exit(kHeld);
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n > 0 ? kAnswered : kRefused);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PeerCredentials, AnotherUsersConnectionIsRefusedAtTheSocket)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to create a second user and become it";
    TemporaryUser stranger;
    if (!stranger.Exists())
        GTEST_SKIP() << "cannot create a second user here (useradd missing or refused)";
    RelaySystem relay;
    pid_t server = relay.StartServer(kEcho);
    ASSERT_TRUE(RelayEchoes(kEcho));

    struct Target {
        const char* name;
        pid_t team;
        std::string frame;
    };
    const Target targets[] = {
        {"the daemon", relay.Daemon(),
         WaitingFrame(Envelope(kEcho, BMessage('ECHO')), PortOf(relay::kDaemonSignature))},
        {"a server", server, WaitingFrame(BMessage('ECHO'), PortOf(kEcho))},
    };
    const std::string runtime = relay.System().RuntimeDir();
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        std::string socket = SocketOf(target.team);
        // The same probe from this user is answered: what follows is refused for who it is.
        ASSERT_EQ(ProbeAs(nullptr, socket, target.frame), kAnswered);
        struct stat before;
        ASSERT_EQ(::stat(socket.c_str(), &before), 0);
        // Only for the probe: the directory passable and the socket writable for everyone, so
        // that nothing but the peer's credentials stands in the stranger's way.
        ASSERT_EQ(::chmod(runtime.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
        int probe = ProbeAs(&stranger, socket, target.frame);
        ::chmod(socket.c_str(), before.st_mode & 07777);
        ::chmod(runtime.c_str(), 0700);
        EXPECT_TRUE(probe == kRefused || probe == kNoConnect)
            << "the stranger's request was " << (probe == kAnswered ? "answered" : probe == kHeld ? "held" : "?")
            << " (" << probe << ")";
        EXPECT_EQ(::kill(target.team, 0), 0);
    }
    EXPECT_TRUE(RelayEchoes(kEcho));
}

} // namespace
