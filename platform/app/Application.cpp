#include "Application.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "DeclaredMetadata.h"
#include "KitAccess.h"
#include "LooperCore.h"
#include "MessageData.h"
#include "Registration.h"
#include "RuntimeDir.h"
#include "Tokens.h"


using namespace kivel::platform;

BApplication* be_app = nullptr;
BMessenger be_app_messenger;

namespace {

uint32 gDefaultLaunchFlags = B_MULTIPLE_LAUNCH;

struct AppState {
    std::string signature;
    app_info info;
    std::string socketPath;
    std::unique_ptr<Registration> registration;
    sys::UniqueFd signalFd;
    struct sigaction previous[3];
};
AppState* gState = nullptr;

// Signals only wake the loop, which then asks the application to quit like anyone would.
int gSignalWriteFd = -1;
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnQuitSignal(int)
{
    uint64 one = 1;
    if (gSignalWriteFd >= 0)
        (void)!::write(gSignalWriteFd, &one, sizeof one);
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
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return arguments;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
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

void BApplication::SetDefaultLaunchFlags(uint32 flags)
{
    gDefaultLaunchFlags = flags;
}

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
    auto fail = [&](status_t status, const char* why) {
        fInitStatus = status;
        if (error != nullptr) {
            *error = status;
            return;
        }
        std::fprintf(stderr, "%s: %s\n", signature != nullptr ? signature : "BApplication", why);
        // A second instance of a single-launch application is not a failure: the first one
        // serves.
        std::exit(status == B_ALREADY_RUNNING ? 0 : 1);
    };

    if (be_app != nullptr)
        return fail(B_NOT_ALLOWED, "only one application object per process");
    if (signature == nullptr || strncasecmp(signature, "application/", 12) != 0
        || std::strlen(signature) >= B_MIME_TYPE_LENGTH)
        return fail(B_BAD_VALUE, "not an application signature (application/...)");

    uint32 flags = gDefaultLaunchFlags;
    AppMetadata metadata = ReadDeclaredMetadata();
    if (metadata.found) {
        if (metadata.hasFlags)
            flags = metadata.flags;
        if (!metadata.signature.empty() && metadata.signature != signature)
            std::fprintf(stderr,
                         "%s: the program's resources declare the signature %s; running as %s\n",
                         signature, metadata.signature.c_str(), signature);
    }

    auto* state = new AppState;
    state->signature = signature;
    std::string runtimeDir;
    if (status_t status = RuntimeDirectory(&runtimeDir); status != B_OK) {
        delete state;
        return fail(status, "no usable runtime directory");
    }
    LooperCore* core = LooperAccess::Core(*this);
    state->socketPath = SocketPath(runtimeDir, current_team());
    if (status_t status = core->Listen(state->socketPath); status != B_OK) {
        delete state;
        return fail(status, "cannot listen for messages in the runtime directory");
    }

    state->info.thread = CurrentThread();
    state->info.team = current_team();
    state->info.port = core->Port();
    state->info.flags = flags;
    CopyString(state->info.signature, sizeof state->info.signature, signature);
    CopyString(state->info.path, sizeof state->info.path, OwnExecutable());
    if (status_t status = Registration::Publish(runtimeDir, state->info, &state->registration);
        status != B_OK) {
        ::unlink(state->socketPath.c_str());
        delete state;
        return fail(status, status == B_ALREADY_RUNNING
                                ? "already running, and it is a single-launch application"
                                : "cannot register in the roster");
    }

    state->signalFd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (state->signalFd.Valid()) {
        gSignalWriteFd = state->signalFd.Get();
        core->WatchSignals(state->signalFd.Get());
        struct sigaction action {};
        action.sa_handler = OnQuitSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < 3; ++i)
            ::sigaction(kQuitSignals[i], &action, &state->previous[i]);
    }

    gState = state;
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
    if (gState != nullptr) {
        for (int i = 0; i < 3; ++i)
            ::sigaction(kQuitSignals[i], &gState->previous[i], nullptr);
        gSignalWriteFd = -1;
        gState->registration.reset(); // withdrawn from the roster before the socket goes
        ::unlink(gState->socketPath.c_str());
        delete gState;
        gState = nullptr;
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
    LooperCore* core = LooperAccess::Core(*this);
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
    LooperAccess::Core(*this)->RequestQuit();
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

void BApplication::SetConnectionLoopers(BLooper** loopers, int32 count, uint32 command)
{
    LooperCore* core = LooperAccess::Core(*this);
    std::vector<std::shared_ptr<LooperCore>> readers;
    for (int32 i = 0; loopers != nullptr && i < count; ++i) {
        if (loopers[i] == nullptr)
            continue;
        LooperCore* reader = LooperAccess::Core(*loopers[i]);
        reader->ServeForApplication(core->Port(), command);
        readers.push_back(reader->shared_from_this());
    }
    core->SetConnectionLoopers(std::move(readers));
}

status_t BApplication::GetAppInfo(app_info* info) const
{
    if (info == nullptr)
        return B_BAD_VALUE;
    if (gState == nullptr || be_app != this)
        return B_NO_INIT;
    *info = gState->info;
    return B_OK;
}

const char* BApplication::Signature() const
{
    return (gState != nullptr && be_app == this) ? gState->signature.c_str() : nullptr;
}
