#include "Application.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "ApplicationServing.h"
#include "DeclaredMetadata.h"
#include "loop/LooperCore.h"
#include "message/MessageData.h"
#include "roster/Registration.h"
#include "RuntimeDir.h"
#include "Sys.h"
#include "loop/HandlerTables.h"
#include "roster/ProcessIdentity.h"


using namespace kivel::platform;

BApplication* be_app = nullptr;
BMessenger be_app_messenger;

namespace {

uint32 gDefaultLaunchFlags = B_MULTIPLE_LAUNCH;

// More than any command line the kernel passes (ARG_MAX is a few MiB at most).
constexpr size_t kMaxArguments = 8u * 1024u * 1024u;

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr size_t kQuitSignalCount = std::size(kQuitSignals);

struct AppState {
    std::string signature;
    app_info info;
    std::string socketPath;
    std::unique_ptr<Registration> registration;
    sys::UniqueFd signalFd;
    bool handlingSignals = false;
    struct sigaction previous[kQuitSignalCount];
    bool ignoringPipe = false;
    struct sigaction previousPipe;
};

// What the application object set up for the process, made by its constructor and released by
// its destructor. A global rather than a member because it is the process's, as be_app is:
// the signal handler has no object to reach it through, and the statics that answer for
// be_app (GetAppInfo, Signature) must tell be_app from another BApplication that failed.
std::unique_ptr<AppState> gState;

// Signals only wake the loop, which then asks the application to quit like anyone would.
// Only lock-free atomics are touched in the handler.
std::atomic<int> gSignalWriteFd{-1};
std::atomic<int> gQuitSignalsSeen{0};
std::atomic<bool (*)(int)> gRepeatedQuitSignal{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool (*)(int)>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

void OnQuitSignal(int signal)
{
    if (gQuitSignalsSeen.fetch_add(1, std::memory_order_relaxed) > 0) {
        if (auto taken = gRepeatedQuitSignal.load(std::memory_order_relaxed); taken != nullptr && taken(signal))
            return;
        // Asked again: the first request waits for the message in hand, which may never end
        // (a client blocked in a synchronous send). The signal's own action ends the process
        // now; it is blocked while this handler runs, and taken as it returns.
        struct sigaction fallback{};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        ::raise(signal);
        return;
    }
    int saved = errno;
    uint64 one = 1;
    if (int fd = gSignalWriteFd.load(std::memory_order_relaxed); fd >= 0)
        (void)!::write(fd, &one, sizeof one);
    errno = saved;
}

void HandleQuitSignals(AppState& state, LooperCore& core)
{
    state.signalFd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state.signalFd.Valid())
        return;
    gQuitSignalsSeen.store(0, std::memory_order_relaxed);
    gSignalWriteFd.store(state.signalFd.Get(), std::memory_order_relaxed);
    core.WatchSignals(state.signalFd.Get());
    struct sigaction action{};
    action.sa_handler = OnQuitSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kQuitSignalCount; ++i)
        ::sigaction(kQuitSignals[i], &action, &state.previous[i]);
    state.handlingSignals = true;
}

// A peer that goes away while we write to it is an error status of that write (sockets are
// written with MSG_NOSIGNAL; this covers pipes, a closed standard output among them), never
// the end of the process. A program that chose its own handling keeps it.
void IgnoreBrokenPipes(AppState& state)
{
    if (::sigaction(SIGPIPE, nullptr, &state.previousPipe) != 0
        || state.previousPipe.sa_handler != SIG_DFL)
        return;
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    state.ignoringPipe = ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

void RestoreSignals(AppState& state)
{
    if (state.handlingSignals) {
        for (size_t i = 0; i < kQuitSignalCount; ++i)
            ::sigaction(kQuitSignals[i], &state.previous[i], nullptr);
        gSignalWriteFd.store(-1, std::memory_order_relaxed);
    }
    if (state.ignoringPipe)
        ::sigaction(SIGPIPE, &state.previousPipe, nullptr);
}

std::string OwnExecutable()
{
    char path[B_PATH_NAME_LENGTH];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::vector<std::string> OwnArguments()
{
    std::vector<std::string> arguments;
    sys::UniqueFd fd;
    std::string text;
    if (sys::Open("/proc/self/cmdline", O_RDONLY, &fd, 0) != B_OK
        || sys::ReadAll(fd.Get(), kMaxArguments, &text) != B_OK)
        return arguments;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

void CopyString(char* to, size_t size, const std::string& from)
{
    std::snprintf(to, size, "%s", from.c_str());
}

} // namespace

namespace kivel::serving {

void SetDefaultLaunchFlags(uint32 flags)
{
    gDefaultLaunchFlags = flags;
}

void SetRepeatedQuitSignalHandler(bool (*handler)(int signal))
{
    gRepeatedQuitSignal.store(handler, std::memory_order_relaxed);
}

void SetConnectionLoopers(BApplication* application, BLooper** loopers, int32 count, uint32 command)
{
    if (application == nullptr)
        return;
    LooperCore* core = LooperCore::Of(*application);
    std::vector<std::shared_ptr<LooperCore>> readers;
    for (int32 i = 0; loopers != nullptr && i < count; ++i) {
        if (loopers[i] == nullptr)
            continue;
        LooperCore* reader = LooperCore::Of(*loopers[i]);
        reader->ServeForApplication(core->Port(), command);
        readers.push_back(reader->shared_from_this());
    }
    core->SetConnectionLoopers(std::move(readers));
}

bool LooperSleeps(const BLooper* looper)
{
    return looper != nullptr && LooperCore::Of(*looper)->Sleeping();
}

void WorkDoneFor(BLooper* looper)
{
    if (looper != nullptr)
        LooperCore::Of(*looper)->WorkDoneElsewhere();
}

status_t AddListeningSocket(BApplication* application, int fd)
{
    sys::UniqueFd socket(fd);
    if (application == nullptr || fd < 0)
        return B_BAD_VALUE;
    if (application->InitCheck() != B_OK)
        return B_NO_INIT;
    return LooperCore::Of(*application)->AdoptListener(std::move(socket));
}

int32 CountAcceptedConnections(const BApplication* application)
{
    if (application == nullptr || application->InitCheck() != B_OK)
        return 0;
    return LooperCore::Of(*application)->AcceptedConnections();
}

} // namespace kivel::serving

BApplication::BApplication(const char* signature)
    : BLooper(RunInCallerTag{}, "application"), fInitStatus(B_NO_INIT)
{
    InitData(signature, nullptr);
}

BApplication::BApplication(const char* signature, status_t* error)
    : BLooper(RunInCallerTag{}, "application"), fInitStatus(B_NO_INIT)
{
    InitData(signature, error);
}

void BApplication::InitData(const char* signature, status_t* error)
{
    // Failures are told by InitCheck (and `error`), never printed: what to say, and whether
    // to go on, is the program's. Run then returns at once.
    auto fail = [&](status_t status) {
        fInitStatus = status;
        if (error != nullptr)
            *error = status;
    };

    if (be_app != nullptr)
        return fail(B_NOT_ALLOWED); // one application object per process
    if (signature == nullptr || strncasecmp(signature, "application/", 12) != 0
        || std::strlen(signature) >= B_MIME_TYPE_LENGTH)
        return fail(B_BAD_VALUE);

    // Flags the program declares in its resources win over the default; the signature given
    // here wins over a declared one.
    uint32 flags = gDefaultLaunchFlags;
    if (AppMetadata metadata = ReadDeclaredMetadata(); metadata.found && metadata.hasFlags)
        flags = metadata.flags;

    auto state = std::make_unique<AppState>();
    state->signature = signature;
    std::string runtimeDir;
    if (status_t status = RuntimeDirectory(&runtimeDir); status != B_OK)
        return fail(status);
    LooperCore* core = LooperCore::Of(*this);
    uint64 instance = ProcessInstance();
    state->socketPath = SocketPath(runtimeDir, current_team(), instance);
    if (status_t status = core->Listen(state->socketPath); status != B_OK)
        return fail(status);

    state->info.thread = CurrentThread();
    state->info.team = current_team();
    state->info.port = core->Port();
    state->info.flags = flags;
    CopyString(state->info.signature, sizeof state->info.signature, signature);
    CopyString(state->info.path, sizeof state->info.path, OwnExecutable());
    // Before the registration: whoever finds the application in the roster may signal it at
    // once, and a SIGTERM then must be a quit request, not the end of the process.
    HandleQuitSignals(*state, *core);
    IgnoreBrokenPipes(*state);
    if (status_t status = Registration::Publish(runtimeDir, state->info, instance, &state->registration);
        status != B_OK) {
        // B_ALREADY_RUNNING for a second instance of a single-launch application: the first
        // one serves, and this one's Run returns at once.
        RestoreSignals(*state);
        (void)sys::Unlink(state->socketPath.c_str());
        return fail(status);
    }

    gState = std::move(state);
    be_app = this;
    be_app_messenger = BMessenger(this);
    fInitStatus = B_OK;
    if (error != nullptr)
        *error = B_OK;
}

BApplication::~BApplication()
{
    if (be_app != this)
        return;
    if (gState) {
        RestoreSignals(*gState);
        gState->registration.reset(); // withdrawn from the roster before the socket goes
        (void)sys::Unlink(gState->socketPath.c_str());
        gState.reset();
    }
    be_app_messenger = BMessenger();
    be_app = nullptr;
}

status_t BApplication::InitCheck() const
{
    return fInitStatus;
}

thread_id BApplication::Run()
{
    if (fInitStatus != B_OK)
        return fInitStatus;
    LooperCore* core = LooperCore::Of(*this);
    core->SetThread(CurrentThread());
    std::vector<std::string> arguments = OwnArguments();
    if (arguments.size() > 1) {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        Lock();
        ArgvReceived(static_cast<int32>(arguments.size()), argv.data());
        Unlock();
    }
    Lock();
    ReadyToRun();
    Unlock();
    RunLoopInCallingThread();
    return CurrentThread();
}

void BApplication::Quit()
{
    LooperCore::Of(*this)->RequestQuit();
}

bool BApplication::QuitRequested()
{
    return true;
}

void BApplication::ReadyToRun() {}

void BApplication::ArgvReceived(int32, char**) {}

void BApplication::RefsReceived(BMessage*) {}

void BApplication::AboutRequested() {}

void BApplication::MessageReceived(BMessage* message)
{
    BLooper::MessageReceived(message);
}

void BApplication::DispatchMessage(BMessage* message, BHandler* handler)
{
    if (handler == this) {
        switch (message->what) {
        case B_QUIT_REQUESTED:
            if (QuitRequested())
                Quit();
            return;
        case B_READY_TO_RUN:
            ReadyToRun();
            return;
        case B_REFS_RECEIVED:
            RefsReceived(message);
            return;
        case B_ABOUT_REQUESTED:
            AboutRequested();
            return;
        case B_ARGV_RECEIVED: {
            std::vector<char*> argv;
            const char* argument;
            for (int32 i = 0; message->FindString("argv", i, &argument) == B_OK; ++i)
                argv.push_back(const_cast<char*>(argument));
            argv.push_back(nullptr);
            ArgvReceived(static_cast<int32>(argv.size() - 1), argv.data());
            return;
        }
        default:
            break;
        }
    }
    BLooper::DispatchMessage(message, handler);
}

status_t BApplication::GetAppInfo(app_info* info) const
{
    if (info == nullptr)
        return B_BAD_VALUE;
    if (!gState || be_app != this)
        return B_NO_INIT;
    *info = gState->info;
    return B_OK;
}

const char* BApplication::Signature() const
{
    return (gState && be_app == this) ? gState->signature.c_str() : nullptr;
}
