// The pid-reuse case of the fault campaign, run as the first process of a PID namespace of its
// own (where it alone starts processes, so it can give a new one the pid of a dead one):
//   fault-pid-reuse KIVELD TEST_SERVER
// starts the relay daemon and a test server A, reaches A directly and through the relay, kills
// A and starts a test server B with another signature under A's pid. Then it tries A again
// both ways, still aimed at the old instance, and prints what happened, one "key value..." line
// each:
//   before direct=CODE relay=CODE      the answers while A ran
//   reused pid=N                       B runs under A's old pid
//   valid N                            1 when the old messenger still calls itself valid
//   direct status=N what=CODE          the direct send to the old instance, once B runs
//   relay status=N what=CODE kivel=N   the relayed one; kivel is its "kivel:status", if any
//   done
// or "skip WHY" when the namespace does not let it choose a pid. Every process it started dies
// with it, since it is the namespace's first.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Message.h>
#include <Messenger.h>
#include <Roster.h>
#include <kivel.h>

#include "RelayProtocol.h"

namespace relay = kivel::relay;

namespace {

constexpr const char* kServerA = "application/x-vnd.kivel-fault-instance-a";
constexpr const char* kServerB = "application/x-vnd.kivel-fault-instance-b";

[[noreturn]] void Exec(const char* program, const char* argument)
{
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    ::execv(program, argv);
    ::_exit(127);
}

pid_t Start(const char* program, const char* argument)
{
    pid_t child = ::fork();
    if (child == 0)
        Exec(program, argument);
    return child;
}

// Starts `program` as process `pid`: by clone3's set_tid where the kernel has it, else by
// setting the namespace's last pid just below it. -1 when neither gives that pid.
pid_t StartAs(pid_t pid, const char* program, const char* argument)
{
    clone_args args;
    std::memset(&args, 0, sizeof args);
    args.exit_signal = SIGCHLD;
    pid_t wanted = pid;
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
    long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0)
        Exec(program, argument);
    if (child == pid)
        return pid;
    if (child > 0) {
        ::kill(static_cast<pid_t>(child), SIGKILL);
        ::waitpid(static_cast<pid_t>(child), nullptr, 0);
    }
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string last = std::to_string(pid - 1);
    bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    if (!written)
        return -1;
    pid_t started = Start(program, argument);
    if (started != pid && started > 0) {
        ::kill(started, SIGKILL);
        ::waitpid(started, nullptr, 0);
        return -1;
    }
    return started;
}

std::string Code(const BMessage& message)
{
    return relay::CodeText(message.what);
}

int Skip(const char* why)
{
    std::printf("skip %s\n", why);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fault-pid-reuse KIVELD TEST_SERVER\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (Start(argv[1], "--loops=1") < 0 || be_roster->WaitForApp(relay::kDaemonSignature, 10000000) != B_OK)
        return Skip("the relay daemon did not start");
    pid_t a = Start(argv[2], kServerA);
    if (a < 0 || be_roster->WaitForApp(kServerA, 10000000) != B_OK)
        return Skip("test server A did not start");

    BMessenger old(kServerA);
    BMessenger daemon(relay::kDaemonSignature);
    KIVEL_Messenger relayed(daemon, "localhost", kServerA);
    BMessage direct;
    BMessage answer;
    BMessage ping('ECHO');
    old.SendMessage(&ping, &direct, 5000000, 5000000);
    relayed.SendMessage(&ping, &answer, 5000000, 5000000);
    std::printf("before direct=%s relay=%s\n", Code(direct).c_str(), Code(answer).c_str());

    ::kill(a, SIGKILL);
    ::waitpid(a, nullptr, 0);
    pid_t b = StartAs(a, argv[2], kServerB);
    if (b < 0)
        return Skip("cannot start a process under a chosen pid here");
    if (be_roster->WaitForApp(kServerB, 10000000) != B_OK)
        return Skip("test server B did not start");
    std::printf("reused pid=%d\n", b);
    std::printf("valid %d\n", old.IsValid() ? 1 : 0);

    BMessage again('ECHO');
    status_t status = old.SendMessage(&again, &direct, 5000000, 5000000);
    std::printf("direct status=%d what=%s\n", status, Code(direct).c_str());
    status = relayed.SendMessage(&again, &answer, 5000000, 5000000);
    int32 kivelStatus = 0;
    answer.FindInt32(relay::kStatusField, &kivelStatus);
    std::printf("relay status=%d what=%s kivel=%d\n", status, Code(answer).c_str(), kivelStatus);
    std::printf("done\n");
    return 0;
}
