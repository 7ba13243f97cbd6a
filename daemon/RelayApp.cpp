#include "RelayApp.h"

#include <mutex>
#include <unistd.h>

#include <ApplicationServing.h>

#include "Envelope.h"
#include "MetricsText.h"
#include "ForwardingLoop.h"
#include "NodeDirectory.h"
#include "NodeName.h"
#include "NodeSystem.h"
#include "ProgramIndex.h"
#include "RelayProtocol.h"
#include "ServerLauncher.h"

namespace kivel::relay {

RelayApp::RelayApp(const RelayOptions& options, std::shared_ptr<spdlog::logger> log, status_t* error)
    : BApplication(kDaemonSignature, error),
      fOptions(options),
      fLog(std::move(log)),
      fMonitors(fLog),
      fReporter(fLog, options.verbose, fMonitors),
      fStarted(WallClockMicros())
{
    fContext.node = ThisNodeName();
    fContext.reporter = &fReporter;
    fContext.budget = &fBudget;
    if (fOptions.stats) {
        fStats = std::make_unique<RelayStats>();
        fContext.stats = fStats.get();
    }
    if (*error != B_OK)
        return;
    // Joined before anything runs, so that a daemon NATS refuses says so and ends at once
    // instead of serving its node deaf.
    fNodes = std::make_unique<nodes::NodeSystem>(fOptions.nodes, fContext.node, fLog);
    // Read on the application thread or a NATS thread; the statistics are thread-safe.
    fNodes->SetStatsSource([this](const std::string& glob) {
        return fStats ? fStats->Reply(fContext.node, fStarted, glob) : RelayStats::OffReply(fContext.node, fStarted);
    });
    if (!fOptions.launchFolders.empty()) {
        // An index of its own, read on a NATS thread or the application thread, so that
        // `kivel nodes` never waits on the launcher's lock.
        struct Launchable {
            explicit Launchable(std::vector<std::string> folders) : index(std::move(folders)) {}
            std::mutex mutex;
            ProgramIndex index;
        };
        auto launchable = std::make_shared<Launchable>(fOptions.launchFolders);
        fNodes->SetLaunchableSource([launchable] {
            std::lock_guard lock(launchable->mutex);
            return launchable->index.Signatures();
        });
    }
    // A lane to NATS for each loop's requests; the application thread's go on the main link.
    if (status_t joined = fNodes->Start(static_cast<size_t>(fOptions.loops)); joined != B_OK) {
        *error = joined;
        return;
    }
    fNodes->SetFatal([this] {
        fRefused = true;
        BMessenger(this).SendMessage(B_QUIT_REQUESTED);
    });
    fContext.nodes = fNodes.get();
}

std::string RelayApp::MetricsText() const
{
    DaemonGauges gauges;
    gauges.openRequests = fBudget.HeldRequests();
    gauges.heldBytes = fBudget.HeldBytes();
    gauges.connections = kivel::serving::CountAcceptedConnections(this);
    gauges.monitors = fMonitors.Count();
    gauges.natsLinked = fNodes && fNodes->Linked();
    gauges.natsConnected = fNodes && fNodes->Connected();
    gauges.statsEnabled = fStats != nullptr;
    gauges.startedSeconds = static_cast<double>(fStarted) / 1e6;
    return relay::MetricsText(fStats ? fStats->Read() : std::vector<RelayStats::Row>(), gauges);
}

void RelayApp::ServeMetrics(std::unique_ptr<MetricsServer> listening)
{
    listening->Serve([this] { return MetricsText(); });
    fMetrics = std::move(listening);
}

RelayApp::~RelayApp()
{
    if (fMetrics)
        fMetrics->Stop();
    // Quit without QuitRequested (the object never ran) leaves no loops; the launcher may be.
    if (fLauncher)
        fLauncher->Stop();
}

void RelayApp::ReadyToRun()
{
    if (!fOptions.launchFolders.empty()) {
        fLauncher = std::make_unique<ServerLauncher>(fOptions.launchFolders, fOptions.launchTimeout,
                                                     fOptions.stopGrace, fContext.node, fLog);
        fContext.launcher = fLauncher.get();
    }
    // With loops of their own, requests from other nodes are theirs, as clients' connections are.
    fForwarder = std::make_unique<Forwarder>(this, fContext, fOptions.loops == 0);
    for (int i = 0; i < fOptions.loops; ++i) {
        auto* loop = new ForwardingLoop(("forwarding " + std::to_string(i)).c_str(), fContext, i + 1);
        loop->Run();
        fLoops.push_back(loop);
    }
    if (!fLoops.empty()) {
        // Clients' connections are read by the loops themselves, each envelope relayed by the
        // loop that read it: the application thread is not a funnel for all of them.
        std::vector<BLooper*> readers(fLoops.begin(), fLoops.end());
        kivel::serving::SetConnectionLoopers(this, readers.data(), static_cast<int32>(readers.size()),
                                             kEnvelope);
    }
    // Once the forwarders that serve are there: requests from other nodes come from now on.
    if (fNodes) {
        ServerLauncher* launcher = fLauncher.get();
        fNodes->ServeSignatures(fOptions.launchFolders, [launcher]() {
            return launcher != nullptr ? launcher->Launchable() : std::vector<std::string>();
        });
    }
    fLog->info("started (node {}, pid {})", fContext.node, ::getpid());
    if (fLauncher)
        fLog->info("starts servers on demand from {}", FolderList(fOptions.launchFolders));
}

void RelayApp::MessageReceived(BMessage* message)
{
    switch (message->what) {
    case kEnvelope: {
        BMessage* envelope = DetachCurrentMessage();
        if (fStopped)
            fForwarder->Refuse(envelope, StoppingFailure());
        else
            fForwarder->Relay(envelope);
        return;
    }
    case kNodesRequest:
    case kRosterRequest:
    case kStatsRequest: {
        BMessage* request = DetachCurrentMessage();
        if (fStopped) {
            BMessage error = MakeErrorReply(StoppingFailure());
            request->SendReply(&error);
            delete request;
        } else if (request->what == kNodesRequest) {
            fNodes->Directory().AnswerNodes(request);
        } else if (request->what == kStatsRequest) {
            fNodes->Directory().AnswerStats(request);
        } else {
            fNodes->Directory().AnswerRoster(request);
        }
        return;
    }
    case kMonitorSubscribe: {
        team_id monitor = message->ReturnAddress().Team();
        if (fMonitors.Subscribe(DetachCurrentMessage(), fContext.node, this))
            fLog->info("a monitor watches (team {})", monitor);
        return;
    }
    case kLaunchResult:
        // Ours only when the launcher posted it, never from another process.
        if (!message->IsSourceRemote()) {
            fForwarder->LaunchFinished(*message);
            return;
        }
        break;
    default:
        break;
    }
    RefuseNonEnvelope(message);
}

bool RelayApp::QuitRequested()
{
    if (fStopped)
        return true;
    fStopped = true;
    // Named, for the clients on other nodes that hear it too.
    RelayFailure stopping = StoppingFailure(fContext.node);
    // Other nodes' daemons hear it at once for what they send from now on.
    if (fNodes)
        fNodes->StopServing(stopping);
    size_t answered = fForwarder ? fForwarder->AnswerAll(stopping) : 0;
    // Monitors first: their subscriptions came on connections that the loops read, which go
    // with the loops.
    fMonitors.EndAll();
    for (ForwardingLoop* loop : fLoops) {
        if (loop->Lock()) {
            answered += loop->AnswerAll(stopping);
            loop->Quit(); // from here, with the lock held: returns once the loop is gone
        }
    }
    fLoops.clear();
    // A scraper reads the link's state: it has its last answer before the link goes (waiting,
    // if one is connected and slow, its timeout at most).
    if (fMetrics)
        fMetrics->Stop();
    if (fNodes)
        fNodes->Stop();
    if (fLauncher)
        fLauncher->Stop();
    fReporter.Flush();
    fLog->info("stopping: answered {} open requests", answered);
    return true;
}

} // namespace kivel::relay
