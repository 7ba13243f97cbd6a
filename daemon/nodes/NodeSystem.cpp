#include "NodeSystem.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "NodeDirectory.h"
#include "NodeLink.h"
#include "NodeName.h"
#include "NodeWire.h"
#include "RelayProtocol.h"
#include "RelayRequest.h"
#include "RemoteServing.h"
#include "NodeHearing.h"

namespace kivel::relay::nodes {

NodeSystem::NodeSystem(const NodeOptions& options, std::string node, std::shared_ptr<spdlog::logger> log)
    : fOptions(options), fNode(std::move(node)), fCanonical(CanonicalNodeName(fNode)), fLog(std::move(log))
{
}

NodeSystem::~NodeSystem()
{
    Stop();
}

status_t NodeSystem::Start(size_t requestLanes)
{
    if (!fOptions.Enabled()) {
        fDirectory = std::make_unique<NodeDirectory>(fNode, nullptr);
        fDirectory->SetStats(fStatsSource);
        fLog->info("no NATS servers are set (--nats, KIVEL_NATS_URL): this daemon serves node \"{}\" alone", fNode);
        return B_OK;
    }
    std::string problem;
    if (!CheckNodeName(fNode, &problem)) {
        fLog->error("this node's name {} cannot be used with NATS: {}; name the node with KIVEL_NODE",
                    QuotedNodeName(fNode), problem);
        return B_BAD_VALUE;
    }
    NatsCredentials credentials;
    if (!ReadCredentials(fOptions, &credentials, &problem)) {
        fLog->error("{}", problem);
        return B_BAD_VALUE;
    }
    fLink = std::make_unique<NodeLink>(fOptions, fCanonical, NodeLink::Role::kMain, "kiveld " + fNode, fLog);
    for (size_t lane = 1; lane <= std::min(requestLanes, kMaxRequestLanes); ++lane)
        fLanes.push_back(std::make_unique<NodeLink>(fOptions, fCanonical, NodeLink::Role::kLane,
                                                    "kiveld " + fNode + " requests " + std::to_string(lane), fLog));
    fHearing = std::make_shared<NodeHearing>(fLog);
    fLink->SetHearing(fHearing);
    for (const auto& lane : fLanes)
        lane->SetHearing(fHearing);
    fServing = std::make_unique<RemoteServing>(fLink->Connection(), fNode, fLink->Period(), fLog);
    fDirectory = std::make_unique<NodeDirectory>(fNode, fLink.get());
    fDirectory->SetStats(fStatsSource);
    status_t status = OpenLinks(credentials, &problem);
    NatsConnection& connection = fLink->Connection();
    if (status == B_OK)
        status = connection.Subscribe(NodeSubject(fCanonical), kQueueGroup,
                                      [this](natsMsg* m) { fServing->OnRequest(m); }, &problem);
    if (status == B_OK)
        status = connection.Subscribe(RosterSubject(fCanonical), kQueueGroup,
                                      [this](natsMsg* m) { fDirectory->OnRoster(m); }, &problem);
    if (status == B_OK)
        status = connection.Subscribe(kDiscoverySubject, "", [this](natsMsg* m) { fDirectory->OnDiscovery(m); },
                                      &problem);
    bool permitted = status != B_OK || connection.CheckSubscriptions(&problem);
    if (permitted && status == B_OK)
        status = ServeLanes(&problem);
    if (permitted && status == B_OK)
        status = ServeStats(&problem);
    if (!permitted) {
        problem = "NATS refuses this daemon what it needs (" + problem + "): the server's configuration must let "
                  "node \"" + fNode + "\"'s user subscribe to " + NodeSubject(fCanonical) + ", "
                  + RosterSubject(fCanonical) + ", " + kDiscoverySubject + " and kivel.reply." + fCanonical
                  + ".>, and publish to kivel.node.*, kivel.roster.*, " + kDiscoverySubject + " and kivel.reply.>";
        status = B_NOT_ALLOWED;
    }
    if (status != B_OK) {
        fLog->error("{}", problem);
        Stop();
        return status;
    }
    fLink->SetBeat([this] { fServing->Beat(); });
    if (connection.Connected())
        fLog->info("joined NATS at {}: answers for node \"{}\" on {}", connection.ConnectedUrl(), fNode,
                   NodeSubject(fCanonical));
    return B_OK;
}

status_t NodeSystem::ServeLanes(std::string* problem)
{
    // Each lane subject on one connection, in turn over the lanes (or all on the main link
    // without any): every connection reads its share of the node's requests on its own thread.
    std::vector<NodeLink*> links;
    for (size_t lane = 1; lane <= kNodeLanes; ++lane) {
        NodeLink& link = fLanes.empty() ? *fLink : *fLanes[(lane - 1) % fLanes.size()];
        status_t status = link.Connection().Subscribe(NodeLaneSubject(fCanonical, lane), kQueueGroup,
                                                      [this](natsMsg* m) { fServing->OnRequest(m); }, problem);
        if (status != B_OK)
            return status;
        if (std::find(links.begin(), links.end(), &link) == links.end())
            links.push_back(&link);
    }
    // A server that allows the node's plain subject alone still has every request come; the
    // senders fall back to it.
    for (NodeLink* link : links) {
        std::string refusal;
        if (link->Connection().CheckSubscriptions(&refusal))
            continue;
        if (!IsNodeLaneSubject(RefusedSubject(refusal, "Subscription to"))) {
            *problem = refusal;
            return B_NOT_ALLOWED;
        }
        fLog->warn("NATS does not let this daemon subscribe to {}.*: other nodes' requests come on {} alone, "
                   "through one connection ({})",
                   NodeSubject(fCanonical), NodeSubject(fCanonical), refusal);
        break;
    }
    return B_OK;
}

status_t NodeSystem::ServeStats(std::string* problem)
{
    // Statistics came after the README's first permissions: a user without them still serves
    // the node's requests, and the other nodes hear that its statistics are not to be had.
    NatsConnection& connection = fLink->Connection();
    status_t status = connection.Subscribe(StatsSubject(fCanonical), kQueueGroup,
                                           [this](natsMsg* m) { fDirectory->OnStats(m); }, problem);
    if (status != B_OK)
        return status;
    std::string refusal;
    if (connection.CheckSubscriptions(&refusal))
        return B_OK;
    std::string subject = RefusedSubject(refusal, "Subscription to");
    if (subject == StatsSubject(fCanonical))
        fLog->warn("NATS does not let this daemon subscribe to {}: other nodes cannot read its statistics ({})",
                   subject, refusal);
    else if (!IsNodeLaneSubject(subject)) {
        *problem = refusal;
        return B_NOT_ALLOWED;
    }
    return B_OK;
}

status_t NodeSystem::OpenLinks(const NatsCredentials& credentials, std::string* problem)
{
    // All at once: a server that does not answer costs the start one wait for it, not one a
    // link.
    std::vector<NodeLink*> links = {fLink.get()};
    for (const auto& lane : fLanes)
        links.push_back(lane.get());
    std::vector<status_t> statuses(links.size(), B_OK);
    std::vector<std::string> problems(links.size());
    std::vector<std::thread> opening;
    for (size_t i = 1; i < links.size(); ++i)
        opening.emplace_back([&, i] { statuses[i] = links[i]->Open(credentials, &problems[i]); });
    statuses[0] = links[0]->Open(credentials, &problems[0]);
    for (std::thread& thread : opening)
        thread.join();
    for (size_t i = 0; i < links.size(); ++i) {
        if (statuses[i] != B_OK) {
            *problem = problems[i];
            return statuses[i];
        }
    }
    return B_OK;
}

void NodeSystem::SetFatal(std::function<void()> fatal)
{
    if (!fLink)
        return;
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto tell = [this, told, fatal = std::move(fatal)](const std::string& text) {
        // Every link may meet the same refusal; the daemon stops once.
        if (told->exchange(true))
            return;
        fLog->error("NATS at {} refuses this daemon what it needs ({}); it stops rather than serve node \"{}\" "
                    "deaf",
                    fLink->Connection().ServerList(), text, fNode);
        fatal();
    };
    fLink->SetFatal(tell);
    for (const auto& lane : fLanes)
        lane->SetFatal(tell);
}

NodeLink& NodeSystem::LinkFor(size_t lane)
{
    if (lane == 0 || fLanes.empty())
        return *fLink;
    return *fLanes[(lane - 1) % fLanes.size()];
}

std::shared_ptr<NodeMailbox> NodeSystem::Attach(BMessenger wake, bool serves, size_t lane)
{
    auto mailbox = std::make_shared<NodeMailbox>(std::move(wake), lane);
    if (fLink) {
        fLink->AddMailbox(mailbox);
        if (serves)
            fServing->Attach(mailbox);
    }
    return mailbox;
}

void NodeSystem::Detach(const std::shared_ptr<NodeMailbox>& mailbox)
{
    if (fServing)
        fServing->Detach(mailbox.get());
}

bool NodeSystem::Send(const std::string& node, std::string payload,
                      const std::shared_ptr<NodeMailbox>& mailbox, uint64* token, RelayFailure* failure)
{
    if (!fLink) {
        *failure = {kUnknownNodeStatus, "unknown node " + QuotedNodeName(node) + ": this relay reaches node \""
                                            + fNode + "\" only (it joins no NATS system: --nats)"};
        return false;
    }
    std::string canonical = CanonicalNodeName(node);
    size_t lane = mailbox->Lane();
    if (lane == 0)
        return fLink->Request(NodeSubject(canonical), "", node, std::move(payload), mailbox, token, failure);
    return LinkFor(lane).Request(NodeLaneSubject(canonical, (lane - 1) % kNodeLanes + 1), NodeSubject(canonical),
                                 node, std::move(payload), mailbox, token, failure);
}

void NodeSystem::Cancel(const NodeMailbox& mailbox, uint64 token)
{
    if (fLink)
        LinkFor(mailbox.Lane()).Cancel(token);
}

bool NodeSystem::Connected() const
{
    return fLink && fLink->Connection().Connected();
}

int64 NodeSystem::MaxPayload() const
{
    return fLink ? fLink->Connection().MaxPayload() : 0;
}

bigtime_t NodeSystem::SilentSince(const std::string& node) const
{
    if (!fHearing || !fHearing->AnySilent())
        return 0;
    return fHearing->SilentSince(CanonicalNodeName(node));
}

std::unique_ptr<AnswerRoute> NodeSystem::RouteFor(const IncomingRequest& request, const NodeMailbox& mailbox)
{
    return fServing->RouteFor(request, LinkFor(mailbox.Lane()).Connection());
}

void NodeSystem::StopServing(const RelayFailure& why)
{
    if (fServing)
        fServing->Close(why);
}

void NodeSystem::Stop()
{
    for (const auto& lane : fLanes)
        lane->Close();
    if (fLink)
        fLink->Close();
    // Once no answer can come any more.
    if (fDirectory)
        fDirectory->Close();
}

} // namespace kivel::relay::nodes
