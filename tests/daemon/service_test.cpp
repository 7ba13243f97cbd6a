// kiveld as a service, without systemd as init: started by the first client through the
// socket a service manager holds for it, telling the manager when it serves and when it
// stops, logging as the journal reads it, taking its settings from files, exiting with the
// statuses of sysexits.h, and stopping the servers it started when it stops itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Messenger.h>
#include <Roster.h>
#include <kivel.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"
#include "SocketActivation.h"

namespace {

using namespace kivel::test;
namespace relay = kivel::relay;

constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";
constexpr const char* kGrace = "application/x-vnd.kivel-test-grace";

// Sets environment variables (null: unsets them) for as long as it lives, for this process
// and the children it starts meanwhile.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            fSaved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            if (value != nullptr)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : fSaved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> fSaved;
};

// A pipe a child writes its output into (it opens WritePath), read here.
class OutputPipe {
public:
    OutputPipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("pipe failed");
        fRead = fds[0];
        fWrite = fds[1];
    }
    ~OutputPipe()
    {
        CloseWrite();
        ::close(fRead);
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    std::string WritePath() const { return "/dev/fd/" + std::to_string(fWrite); }
    // "DEV:INODE", as JOURNAL_STREAM names a stream.
    std::string Identity() const
    {
        struct stat info;
        ::fstat(fWrite, &info);
        return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    }
    void CloseWrite()
    {
        if (fWrite >= 0)
            ::close(fWrite);
        fWrite = -1;
    }

    // Reads until `part` has come (empty: until the end), at most `timeout`; all read so far.
    std::string ReadUntil(const std::string& part, bigtime_t timeout = 10000000)
    {
        bigtime_t deadline = system_time() + timeout;
        while (part.empty() || fText.find(part) == std::string::npos) {
            char chunk[4096];
            ssize_t n = ::read(fRead, chunk, sizeof chunk);
            if (n > 0) {
                fText.append(chunk, static_cast<size_t>(n));
                continue;
            }
            bigtime_t left = deadline - system_time();
            if (n == 0 || errno != EAGAIN || left <= 0)
                break;
            pollfd item{fRead, POLLIN, 0};
            ::poll(&item, 1, static_cast<int>(left / 1000) + 1);
        }
        return fText;
    }

private:
    int fRead = -1;
    int fWrite = -1;
    std::string fText;
};

// A datagram socket standing for a service manager's NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : fPath(path)
    {
        fSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fSocket < 0 || ::bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~NotifySocket() { ::close(fSocket); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& Path() const { return fPath; }
    // The next notification, or "" after `timeout`.
    std::string Next(bigtime_t timeout = 10000000)
    {
        pollfd item{fSocket, POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(timeout / 1000)) != 1)
            return "";
        char text[4096];
        ssize_t n = ::recv(fSocket, text, sizeof text, 0);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    }

private:
    std::string fPath;
    int fSocket = -1;
};

void WriteFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// A pidfd of `pid`, to see it end whoever its parent is.
int OpenProcess(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool Ended(int pidfd, bigtime_t timeout)
{
    pollfd item{pidfd, POLLIN, 0};
    return ::poll(&item, 1, static_cast<int>(timeout / 1000)) == 1;
}

// --- Socket activation.

class SocketActivation : public ::testing::TestWithParam<const char*> {};

TEST_P(SocketActivation, TheFirstClientStartsTheDaemonAndIsServed)
{
    if (SocketActivateProgram().empty())
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    IsolatedSystem system;
    system.StartApp(ServerProgram(), {kEcho}, kEcho);
    std::string socket = ActivationSocketIn(system.RuntimeDir(), relay::kDaemonSignature);
    // The socket unit listens where the kit looks.
    std::string unit = ReadFile(KIVEL_UNIT_DIR "/kiveld.socket");
    std::string name = socket.substr(system.RuntimeDir().size());
    EXPECT_NE(unit.find("ListenStream=%t/kivel" + name + "\n"), std::string::npos) << unit;
    SocketActivator activator(system, socket, DaemonProgram(), {"--loops", GetParam()});
    EXPECT_FALSE(be_roster->IsRunning(relay::kDaemonSignature));

    // What the library does: the daemon by its signature, then the request through it.
    status_t status;
    BMessenger daemon(relay::kDaemonSignature, -1, &status);
    ASSERT_EQ(status, B_OK) << activator.ReadUntil("", 0);
    EXPECT_EQ(daemon.Team(), activator.Pid());
    KIVEL_Messenger messenger(daemon, "localhost", kEcho);
    BMessage request('ECHO');
    request.AddInt32("n", 5);
    BMessage reply;
    ASSERT_EQ(messenger.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, 10000000), B_OK);
    EXPECT_EQ(reply.what, 'ECHR');
    EXPECT_EQ(reply.FindInt32("n"), 5);

    // The socket it was started for is one of its own: what comes there is served too (here
    // a message that is no envelope, answered with the error reply).
    app_info info;
    ASSERT_EQ(be_roster->GetAppInfo(relay::kDaemonSignature, &info), B_OK);
    BMessage answer;
    ASSERT_EQ(CallOverSocket(socket, info.port, BMessage('HELO'), &answer), B_OK);
    EXPECT_EQ(answer.what, relay::kErrorReply);
    EXPECT_EQ(answer.FindInt32(relay::kStatusField), relay::kNotEnvelopeStatus);
    EXPECT_NE(activator.ReadUntil("passed on").find("takes connections on the socket passed on"), std::string::npos);

    EXPECT_EQ(system.Stop(activator.Pid(), SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, SocketActivation, ::testing::Values("0", "2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "0" ? "ApplicationThreadAlone" : "ForwardingLoops";
                         });

// --- Notifications.

TEST(ServiceNotify, ReadyOnceItServesAndStoppingWhenItStops)
{
    IsolatedSystem system;
    NotifySocket manager(system.BootVolume() + "/notify");
    TempDir folder("kivel-launch");
    std::filesystem::create_symlink(TestBinDir() + "/relay-grace-server", folder.Path() + "/server");
    pid_t daemon;
    {
        ScopedEnvironment environment{{"NOTIFY_SOCKET", manager.Path().c_str()}};
        daemon = system.Start(DaemonProgram(), {"--launch", folder.Path()}, system.BootVolume() + "/kiveld.log");
    }
    EXPECT_EQ(manager.Next(), "READY=1");
    // Ready means serving: no wait for the registration.
    EXPECT_TRUE(be_roster->IsRunning(relay::kDaemonSignature));
    BMessenger messenger(relay::kDaemonSignature);
    KIVEL_Messenger relayed(messenger, "localhost", kGrace);
    BMessage request('ECHO');
    BMessage reply;
    ASSERT_EQ(relayed.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, 10000000), B_OK);
    ASSERT_EQ(reply.what, 'ECHR');
    // The socket is the daemon's to speak on, not that of the servers it starts.
    bool notified = true;
    EXPECT_EQ(reply.FindBool("notify-socket", &notified), B_OK);
    EXPECT_FALSE(notified);

    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    EXPECT_EQ(system.Wait(daemon), 0);
    EXPECT_EQ(manager.Next(0), "") << "told more than once";
}

// --- The log's form.

TEST(JournalLog, LinesForTheJournalCarryTheirPriorityAndNoTime)
{
    struct Case {
        const char* what;
        bool journal;        // JOURNAL_STREAM names the daemon's standard error
        const char* stream;  // else JOURNAL_STREAM, or null for none
        bool prefixed;
    };
    const Case cases[] = {
        {"the journal's stream", true, nullptr, true},
        {"another stream", false, "1:1", false},
        {"a malformed variable", false, "journal", false},
        {"no journal", false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedSystem system;
        OutputPipe log;
        std::string identity = log.Identity();
        pid_t daemon;
        {
            ScopedEnvironment environment{{"JOURNAL_STREAM", c.journal ? identity.c_str() : c.stream}};
            // A launch folder that is missing, for a warning besides the information.
            daemon = system.Start(DaemonProgram(), {"--launch", system.BootVolume() + "/none"}, log.WritePath());
        }
        log.CloseWrite();
        ASSERT_EQ(be_roster->WaitForApp(relay::kDaemonSignature, 10000000), B_OK);
        EXPECT_EQ(system.Stop(daemon, SIGTERM), 0);
        std::istringstream lines(log.ReadUntil(""));
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            bool warning = line.find("is not a directory") != std::string::npos;
            if (c.prefixed) {
                EXPECT_EQ(line.substr(0, 3), warning ? "<4>" : "<6>") << line;
                EXPECT_EQ(line.find("kiveld: "), std::string::npos) << line;
            } else {
                // "2024-01-02 03:04:05.678 kiveld: ..."
                EXPECT_EQ(line.find(" kiveld: "), 23u) << line;
            }
        }
        EXPECT_GE(count, 3); // the warning, the start, the stop
    }
}

// The journal's stream is a socket; one that takes nothing (a journal that has stalled) holds
// up no request and no stop.
TEST(JournalLog, AJournalThatTakesNothingHoldsUpNoRequest)
{
    IsolatedSystem system;
    system.StartApp(ServerProgram(), {kEcho}, kEcho);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    struct stat info;
    ASSERT_EQ(::fstat(ends[1], &info), 0);
    std::string identity = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    const std::string program = DaemonProgram();
    const std::vector<std::string> arguments{"--verbose"};
    std::vector<char*> argv = ArgvFor(program, arguments);
    pid_t daemon;
    {
        ScopedEnvironment environment{{"JOURNAL_STREAM", identity.c_str()}};
        daemon = ::fork();
        ASSERT_GE(daemon, 0);
        if (daemon == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(ends[1], 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ::close(ends[1]);
    ASSERT_EQ(be_roster->WaitForApp(relay::kDaemonSignature, 10000000), B_OK);
    BMessenger messenger(relay::kDaemonSignature);
    KIVEL_Messenger relayed(messenger, "localhost", kEcho);
    int answered = 0;
    // Each request is logged: the socket's buffer is full many times over.
    for (int i = 0; i < 2000; ++i) {
        BMessage request('ECHO');
        BMessage reply;
        if (relayed.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, 5000000) != B_OK || reply.what != 'ECHR')
            break;
        ++answered;
    }
    EXPECT_EQ(answered, 2000);
    // What the journal got, read at last, is in its form.
    char start[3] = {};
    EXPECT_EQ(::recv(ends[0], start, sizeof start, MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(start, 3), "<6>");
    EXPECT_EQ(system.Stop(daemon, SIGTERM), 0);
    ::close(ends[0]);
}

// --- Settings.

// Runs kiveld with `arguments` until it exits: its exit status and everything it wrote.
std::pair<int, std::string> RunDaemon(IsolatedSystem& system, const std::vector<std::string>& arguments)
{
    OutputPipe output;
    pid_t daemon = system.Start(DaemonProgram(), arguments, output.WritePath());
    output.CloseWrite();
    std::string text = output.ReadUntil("");
    return {system.Wait(daemon), text};
}

// The lines of a configuration that set something.
std::map<std::string, std::string> Settings(const std::string& text)
{
    std::map<std::string, std::string> settings;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t equals = line.find('=');
        if (!line.empty() && line[0] != '#' && equals != std::string::npos)
            settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return settings;
}

TEST(DaemonSettings, FilesAreReadUserOverSystemFlagsOverBoth)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> files; // under the test's home: path -> text
        bool xdgConfig;                           // XDG_CONFIG_HOME set to <home>/xdg
        std::vector<std::string> arguments;       // "~" stands for the home
        std::map<std::string, std::string> expected;
        const char* read; // the file said to be read, under the home
    };
    const Case cases[] = {
        {"the user's file", {{"/xdg/kivel/kiveld.conf", "loops = 3\nverbose = true\n"}}, true, {},
         {{"loops", "3"}, {"verbose", "true"}}, "/xdg/kivel/kiveld.conf"},
        {"the user's file without XDG_CONFIG_HOME", {{"/.config/kivel/kiveld.conf", "loops = 1\n"}}, false, {},
         {{"loops", "1"}}, "/.config/kivel/kiveld.conf"},
        {"a flag over the file", {{"/xdg/kivel/kiveld.conf", "loops = 3\nverbose = true\n"}}, true,
         {"--loops", "2"}, {{"loops", "2"}, {"verbose", "true"}}, "/xdg/kivel/kiveld.conf"},
        {"--config instead of the defaults",
         {{"/xdg/kivel/kiveld.conf", "stop-grace = 9\n"}, {"/other.conf", "loops = 3\n"}}, true,
         {"--config", "~/other.conf"}, {{"loops", "3"}, {"stop-grace", "5"}}, "/other.conf"},
        {"a later --config over an earlier",
         {{"/a.conf", "loops = 1\nstop-grace = 1.5\n"}, {"/b.conf", "loops = 2\n"}}, true,
         {"--config", "~/a.conf", "--config=~/b.conf"}, {{"loops", "2"}, {"stop-grace", "1.5"}}, "/b.conf"},
        {"launch folders and the launch timeout",
         {{"/xdg/kivel/kiveld.conf", "launch = [\"/x\", \"/y\"]\nlaunch-timeout = 0.25\n"}}, true, {},
         {{"launch", "[\"/x\", \"/y\"]"}, {"launch-timeout", "0.25"}}, "/xdg/kivel/kiveld.conf"},
        {"statistics on by default", {{"/xdg/kivel/kiveld.conf", "loops = 1\n"}}, true, {}, {{"stats", "true"}},
         "/xdg/kivel/kiveld.conf"},
        {"statistics off in the file", {{"/xdg/kivel/kiveld.conf", "stats = false\n"}}, true, {},
         {{"stats", "false"}}, "/xdg/kivel/kiveld.conf"},
        {"--no-stats over the file", {{"/xdg/kivel/kiveld.conf", "stats = true\n"}}, true, {"--no-stats"},
         {{"stats", "false"}}, "/xdg/kivel/kiveld.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedSystem system;
        TempDir home("kivel-home");
        for (const auto& [path, text] : c.files)
            WriteFile(home.Path() + path, text);
        std::string xdg = home.Path() + "/xdg";
        ScopedEnvironment environment{{"HOME", home.Path().c_str()},
                                      {"XDG_CONFIG_HOME", c.xdgConfig ? xdg.c_str() : nullptr}};
        std::vector<std::string> arguments{"--print-config"};
        for (std::string argument : c.arguments) {
            if (size_t tilde = argument.find('~'); tilde != std::string::npos)
                argument.replace(tilde, 1, home.Path());
            arguments.push_back(argument);
        }
        auto [status, text] = RunDaemon(system, arguments);
        ASSERT_EQ(status, 0) << text;
        std::map<std::string, std::string> settings = Settings(text);
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(settings[key], value) << key << " in\n" << text;
        EXPECT_NE(text.find(home.Path() + c.read), std::string::npos) << text;
    }
}

TEST(DaemonSettings, PrintedSettingsReadBackAsTheSame)
{
    IsolatedSystem system;
    TempDir home("kivel-home");
    ScopedEnvironment environment{{"HOME", home.Path().c_str()}, {"XDG_CONFIG_HOME", nullptr}};
    auto [status, printed] = RunDaemon(system, {"--print-config", "--launch", "/srv/a b", "--launch", "/srv/c",
                                                "--loops", "3", "--stop-grace", "0.5", "-v"});
    ASSERT_EQ(status, 0) << printed;
    WriteFile(home.Path() + "/printed.conf", printed);
    auto [again, reprinted] = RunDaemon(system, {"--print-config", "--config", home.Path() + "/printed.conf"});
    ASSERT_EQ(again, 0) << reprinted;
    EXPECT_EQ(Settings(reprinted), Settings(printed)) << printed << "\n---\n" << reprinted;
    // Every setting is there, none empty.
    for (const char* key : {"launch", "launch-timeout", "stop-grace", "loops", "verbose"})
        EXPECT_FALSE(Settings(printed)[key].empty()) << key;
}

// The system's file as installed: every setting the daemon has stands in it, commented out,
// once; those with a default show that default (the loops' depends on the machine, and the
// file says so in words); as it is, and with those defaults taken in, it changes nothing.
TEST(DaemonSettings, TheInstalledFileShowsEverySettingWithItsDefault)
{
    IsolatedSystem system;
    TempDir home("kivel-conf");
    ScopedEnvironment environment{{"HOME", home.Path().c_str()}, {"XDG_CONFIG_HOME", nullptr}};
    const std::string sample = ReadFile(KIVELD_SAMPLE_CONFIG);
    ASSERT_FALSE(sample.empty());

    std::map<std::string, std::string> shown; // key -> value, as the file shows them
    std::string uncommented;                  // the file with the defaults taken in
    std::istringstream lines(sample);
    for (std::string line; std::getline(lines, line);) {
        static const std::regex setting(R"(^#([a-z][a-z-]*) = (.*)$)");
        std::smatch match;
        if (!std::regex_match(line, match, setting)) {
            EXPECT_TRUE(line.empty() || line.rfind("# ", 0) == 0 || line == "#") << "neither a setting nor a comment: " << line;
            continue;
        }
        EXPECT_TRUE(shown.emplace(match[1], match[2]).second) << "shown twice: " << match[1];
    }

    auto [status, defaults] = RunDaemon(system, {"--print-config", "--config", "/dev/null"});
    ASSERT_EQ(status, 0) << defaults;
    // The daemon's keys: those with a value, and those it names as not set.
    std::map<std::string, std::string> values = Settings(defaults);
    std::set<std::string> keys;
    for (const auto& [key, value] : values)
        keys.insert(key);
    std::smatch unset;
    ASSERT_TRUE(std::regex_search(defaults, unset, std::regex("# not set: ([^\n]*)"))) << defaults;
    std::istringstream names(unset[1].str());
    for (std::string name; std::getline(names >> std::ws, name, ',');)
        keys.insert(name);
    std::set<std::string> shownKeys;
    for (const auto& [key, value] : shown)
        shownKeys.insert(key);
    EXPECT_EQ(shownKeys, keys) << sample;

    for (const auto& [key, value] : values) {
        if (key == "loops" || shown.count(key) == 0)
            continue;
        EXPECT_EQ(shown[key], value) << key;
        uncommented += key + " = " + shown[key] + "\n";
    }
    WriteFile(home.Path() + "/taken-in.conf", uncommented);
    for (const std::string& file : {std::string(KIVELD_SAMPLE_CONFIG), home.Path() + "/taken-in.conf"}) {
        SCOPED_TRACE(file);
        auto [read, printed] = RunDaemon(system, {"--print-config", "--config", file});
        ASSERT_EQ(read, 0) << printed;
        EXPECT_EQ(Settings(printed), values) << printed;
    }
}

TEST(DaemonSettings, ExitStatusesTellWhatWasWrong)
{
    struct Case {
        const char* what;
        std::vector<std::string> arguments; // "@" stands for the configuration file written
        const char* config;                 // its text, or null for none
        const char* runtimeDir;             // "refused", "orphan" (its parent missing), or null
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"an unknown option", {"--bogus"}, nullptr, nullptr, 64, "kiveld: unknown option --bogus"},
        {"a mistyped option", {"--lops", "2"}, nullptr, nullptr, 64, "unknown option --lops (did you mean --loops?)"},
        {"a mistyped option with its value", {"--stop-grce=3"}, nullptr, nullptr, 64,
         "unknown option --stop-grce (did you mean --stop-grace?)"},
        {"the start of an option", {"--launch-", "/x"}, nullptr, nullptr, 64,
         "unknown option --launch- (did you mean --launch-timeout?)"},
        {"a mistyped short option", {"-V"}, nullptr, nullptr, 64, "unknown option -V (did you mean -h or -v?)"},
        {"a value out of range", {"--loops", "100"}, nullptr, nullptr, 64, "not in range 0 to 64"},
        {"a missing value", {"--config"}, nullptr, nullptr, 64, "--config"},
        {"a file that is not there", {"--config", "/nonexistent/kiveld.conf"}, nullptr, nullptr, 78,
         "cannot read the configuration file /nonexistent/kiveld.conf"},
        {"an unknown key", {"--config", "@"}, "loop = 3\n", nullptr, 78,
         "no setting is named \"loop\" (did you mean loops?)"},
        {"a value out of range in a file", {"--config", "@"}, "loops = 100\n", nullptr, 78, "not in range 0 to 64"},
        {"a value that is no number in a file", {"--config", "@"}, "stop-grace = soon\n", nullptr, 78, "stop-grace"},
        {"a settings key given on the command line only", {"--config", "@", "--loops", "x"}, "loops = 1\n", nullptr,
         64, "--loops"},
        {"a runtime directory open to others", {}, nullptr, "refused", 78, "open to group or others"},
        {"a runtime directory whose parent is missing", {}, nullptr, "orphan", 78, "KIVEL_RUNTIME_DIR"},
        {"settings that cannot be written", {"--print-config"}, nullptr, nullptr, 74, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedSystem system;
        TempDir scratch("kivel-conf");
        std::string file = scratch.Path() + "/kiveld.conf";
        if (c.config != nullptr)
            WriteFile(file, c.config);
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments)
            arguments.push_back(argument == "@" ? file : argument);
        std::string runtime = scratch.Path() + "/run";
        if (c.runtimeDir != nullptr && std::string(c.runtimeDir) == "refused") {
            ::mkdir(runtime.c_str(), 0700);
            ::chmod(runtime.c_str(), 0777);
        } else if (c.runtimeDir != nullptr) {
            runtime = scratch.Path() + "/missing/run";
        }
        ScopedEnvironment environment{{"KIVEL_RUNTIME_DIR", c.runtimeDir ? runtime.c_str() : system.RuntimeDir().c_str()},
                                      {"HOME", scratch.Path().c_str()},
                                      {"XDG_CONFIG_HOME", nullptr}};
        int status;
        std::string text;
        if (c.said == nullptr) {
            pid_t daemon = system.Start(DaemonProgram(), arguments, "/dev/full");
            status = system.Wait(daemon);
        } else {
            std::tie(status, text) = RunDaemon(system, arguments);
            EXPECT_NE(text.find(c.said), std::string::npos) << text;
        }
        EXPECT_EQ(status, c.status) << text;
        EXPECT_FALSE(std::filesystem::exists(scratch.Path() + "/missing"));
    }
}

// --- The service unit's sandboxing.

// systemd's own rating of the service unit, offline: under 7 ("MEDIUM" or better), where a
// unit without sandboxing rates 9.6 and more ("UNSAFE"); and every option the unit names is
// one systemd takes.
TEST(ServiceUnit, IsSandboxedAsAUserServiceCanBe)
{
    const char* analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze, X_OK) != 0)
        GTEST_SKIP() << analyze << " is not installed";
    TempDir units("kivel-units");
    std::string unit = ReadFile(KIVEL_UNIT_DIR "/kiveld.service.in");
    ASSERT_NE(unit.find("@KIVELD@"), std::string::npos);
    unit.replace(unit.find("@KIVELD@"), 8, DaemonProgram());
    WriteFile(units.Path() + "/kiveld.service", unit);
    WriteFile(units.Path() + "/kiveld.socket", ReadFile(KIVEL_UNIT_DIR "/kiveld.socket"));

    std::string command = std::string(analyze) + " security --offline=yes --no-pager '" + units.Path()
                          + "/kiveld.service' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, got);
    int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // An option systemd does not know, or misspelt, is only warned about, and does nothing.
    EXPECT_EQ(text.find("Unknown key"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to parse"), std::string::npos) << text;
    std::smatch level;
    ASSERT_TRUE(std::regex_search(text, level, std::regex(R"(Overall exposure level for kiveld\.service: ([0-9.]+))")))
        << text;
    EXPECT_LT(std::stod(level[1]), 7.0) << text;
    for (const char* taken : {"NoNewPrivileges=", "RestrictSUIDSGID=", "RestrictNamespaces=~user", "LockPersonality=",
                              "SystemCallArchitectures=", "RestrictRealtime=", "SystemCallFilter=~@mount",
                              "RestrictAddressFamilies=~AF_PACKET"}) {
        // Its line in the rating: "✓ NoNewPrivileges=   Service processes cannot acquire..."
        std::string found;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(std::string(" ") + taken + " ") != std::string::npos)
                found = line;
        }
        EXPECT_EQ(found.rfind("✓", 0), 0u) << taken << ": " << found << "\n" << text;
    }
}

// --- The servers it started.

TEST(LaunchedServers, AreStoppedWithTheDaemonThatStartedThem)
{
    struct Case {
        const char* what;
        const char* mode;  // KIVEL_TEST_GRACE_MODE
        const char* grace; // --stop-grace
        std::vector<const char*> logged;
    };
    const Case cases[] = {
        {"a server that ends when told", nullptr, "30", {"ended with status 0"}},
        {"a server that ignores SIGTERM", "stubborn", "0.5",
         {"did not end within 500 ms of SIGTERM; it is killed", "ended with signal SIGKILL"}},
        {"a server that has ended already", "once", "30", {"ended with status 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder("kivel-launch");
        std::filesystem::create_symlink(TestBinDir() + "/relay-grace-server", folder.Path() + "/server");
        ScopedEnvironment environment{{"KIVEL_TEST_GRACE_MODE", c.mode}};
        RelaySystem relay({"--launch", folder.Path(), "--stop-grace", c.grace});
        BMessage reply = relay.Call(kGrace, BMessage('ECHO'));
        ASSERT_EQ(reply.what, 'ECHR');
        pid_t server = reply.FindInt32("pid");
        bool once = c.mode != nullptr && std::string(c.mode) == "once";
        int process = OpenProcess(server);
        // The one that ends by itself may be gone, and reaped, already.
        bool reaped = process < 0 && errno == ESRCH;
        ASSERT_TRUE(process >= 0 || (once && reaped));
        if (once) {
            ASSERT_TRUE(reaped || Ended(process, 10000000));
        }

        EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);
        // Gone when the daemon is: the daemon waited for it.
        EXPECT_TRUE(reaped || Ended(process, 0));
        EXPECT_FALSE(be_roster->IsRunning(kGrace));
        if (process >= 0)
            ::close(process);
        std::string log = relay.Log();
        for (const char* line : c.logged)
            EXPECT_NE(log.find(line), std::string::npos) << log;
    }
}

// Whether the daemon's log comes to hold `text` within ten seconds.
bool LogSays(const RelaySystem& relay, const std::string& text)
{
    for (int i = 0; i < 1000; ++i) {
        if (relay.Log().find(text) != std::string::npos)
            return true;
        ::usleep(10000);
    }
    return false;
}

// Asked again while it waits out the grace of a server that ignores SIGTERM, the daemon
// kills the server rather than leave it running, and still exits by itself once it has reaped
// it; killed outright, it leaves no server behind either.
TEST(LaunchedServers, OutliveNoDaemonThatIsAskedTwiceOrKilled)
{
    struct Case {
        const char* what;
        std::vector<int> signals; // sent to the daemon one after the other, at once
        int status;               // the daemon's, -1 for none of its own
        const char* logged;       // nullptr when it has no say
    };
    const Case cases[] = {
        {"SIGTERM twice", {SIGTERM, SIGTERM}, 0, "is killed at once: the daemon was asked again to stop"},
        {"SIGINT and SIGTERM at once", {SIGINT, SIGTERM}, 0, "is killed at once: the daemon was asked again to stop"},
        {"SIGKILL", {SIGKILL}, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder("kivel-launch");
        std::filesystem::create_symlink(TestBinDir() + "/relay-grace-server", folder.Path() + "/server");
        ScopedEnvironment environment{{"KIVEL_TEST_GRACE_MODE", "stubborn"}};
        // A grace no test waits out: the server is gone because the daemon hurried.
        RelaySystem relay({"--launch", folder.Path(), "--stop-grace", "600"});
        BMessage reply = relay.Call(kGrace, BMessage('ECHO'));
        ASSERT_EQ(reply.what, 'ECHR');
        int process = OpenProcess(reply.FindInt32("pid"));
        ASSERT_GE(process, 0);

        for (size_t i = 0; i < c.signals.size(); ++i) {
            ASSERT_EQ(::kill(relay.Daemon(), c.signals[i]), 0);
            // Two of one kind that are pending at once are one: the second waits until the
            // first has set the daemon stopping its server.
            if (i + 1 < c.signals.size() && c.signals[i + 1] == c.signals[i]) {
                ASSERT_TRUE(LogSays(relay, "is sent SIGTERM and has 600000 ms to end")) << relay.Log();
            }
        }
        int status = relay.System().Wait(relay.Daemon());
        if (c.status >= 0) {
            EXPECT_EQ(status, c.status);
        }
        if (c.logged != nullptr) {
            // It waited for the server: gone when the daemon is.
            EXPECT_TRUE(Ended(process, 0));
            std::string log = relay.Log();
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_NE(log.find("ended with signal SIGKILL"), std::string::npos) << log;
        } else {
            // The kernel kills it as the daemon goes, and it is gone a moment later.
            EXPECT_TRUE(Ended(process, 10000000));
        }
        ::close(process);
    }
}

} // namespace
