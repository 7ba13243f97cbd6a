/*
 * Joins this node to the others over NATS and directs the traffic between them and the forwarders.
 * A main link carries the node's plain subject, roster, discovery and statistics; optional lane
 * links share out the requests by signature. Requests that arrive go to RemoteServing, while Send
 * picks a link and subject for those that leave, and their answers come back to the sender's
 * mailbox. Start comes first, since ServeSignatures, SetFatal and Attach act on the links it
 * makes. StopServing ends only the taking of requests; Stop closes the links as well.
 */
#include "NodeSystem.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "NodeDirectory.h"
#include "NodeLink.h"
#include "NodeName.h"
#include "NodeNames.h"
#include "NodeWire.h"
#include "RelayProtocol.h"
#include "RelayRequest.h"
#include "RemoteServing.h"
#include "NodeHearing.h"
#include "ApplicationServing.h"
#include "ServedSignatures.h"
#include "Signature.h"

#include <Roster.h>

namespace kivel::relay::nodes {

// `node` has been moved from by the time fCanonical is set, so that one is computed from fNode,
// and fNode must stay declared before it in the class. fNode is the name shown to people,
// fCanonical the form used in subjects.
NodeSystem::NodeSystem(const NodeOptions& options, std::string node, std::shared_ptr<spdlog::logger> log)
    : fOptions(options), fNode(std::move(node)), fCanonical(CanonicalNodeName(fNode)), fLog(std::move(log))
{
}

NodeSystem::~NodeSystem()
{
    Stop();
}

// Sets up everything that the NATS callbacks use, opens the links, and subscribes on the main one.
// Once the links are being opened, each step runs only while `status` is B_OK, so `problem` keeps
// the text of the first failure, and any failure there ends in Stop.
status_t NodeSystem::Start(size_t requestLanes)
{
    // Serving alone is a success, not an error: there is a directory but no link, so Send refuses,
    // Connected is false, and Attach gives a mailbox that is attached to nothing.
    if (!fOptions.Enabled()) {
        ForgetSecretEnvironment();
        fDirectory = std::make_unique<NodeDirectory>(fNode, nullptr);
        fDirectory->SetStats(fStatsSource);
        fDirectory->SetLaunchable(fLaunchableSource);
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
    // Lanes are numbered from 1 while fLanes counts from 0, so lane n is fLanes[n - 1]. With
    // requestLanes 0 there are none and the main link carries everything.
    for (size_t lane = 1; lane <= std::min(requestLanes, kMaxRequestLanes); ++lane)
        fLanes.push_back(std::make_unique<NodeLink>(fOptions, fCanonical, NodeLink::Role::kLane,
                                                    "kiveld " + fNode + " requests " + std::to_string(lane), fLog));
    // One NodeHearing is shared by all links, so SilentSince has a single place to ask. It is set
    // before OpenLinks, ahead of the first message that could need it.
    fHearing = std::make_shared<NodeHearing>(fLog);
    fLink->SetHearing(fHearing);
    for (const auto& lane : fLanes)
        lane->SetHearing(fHearing);
    // The callbacks subscribed below use fServing and fDirectory on NATS threads, and may run as
    // soon as a subscription is made; both must exist before that.
    fServing = std::make_unique<RemoteServing>(fLink->Connection(), fNode, fLink->Period(), fLog);
    fDirectory = std::make_unique<NodeDirectory>(fNode, fLink.get());
    fDirectory->SetStats(fStatsSource);
    fDirectory->SetLaunchable(fLaunchableSource);
    status_t status = OpenLinks(credentials, &problem);
    NatsConnection& connection = fLink->Connection();
    // NATS gives each message to one member of a queue group, so a request is taken by one daemon
    // when several serve the node.
    if (status == B_OK)
        status = connection.Subscribe(NodeSubject(fCanonical), kQueueGroup,
                                      [this, &connection](natsMsg* m) { fServing->OnRequest(m, connection); },
                                      &problem);
    if (status == B_OK)
        // Every daemon of the node answers: the node's roster is all of theirs.
        status = connection.Subscribe(RosterSubject(fCanonical), "",
                                      [this](natsMsg* m) {
                                          // Its own question comes back to it too: the asker adds its own roster.
                                          if (fLink->OwnsReplySubject(natsMsg_GetReply(m)))
                                              return NatsConnection::OwnedMessage(m).reset();
                                          fDirectory->OnRoster(m);
                                      },
                                      &problem);
    if (status == B_OK)
        status = connection.Subscribe(
            kDiscoverySubject, "",
            [this](natsMsg* m) {
                // Its own question comes back to it (the link hears itself): it counts itself without.
                if (fLink->OwnsReplySubject(natsMsg_GetReply(m)))
                    return NatsConnection::OwnedMessage(m).reset();
                fDirectory->OnDiscovery(m);
            },
            &problem);
    // A failure before this point counts as permitted, so that it keeps its own status and text
    // instead of being reported as a matter of permissions. CheckSubscriptions is asked only when
    // all the subscriptions were made.
    bool permitted = status != B_OK || connection.CheckSubscriptions(&problem);
    if (permitted && status == B_OK)
        status = ServeLanes(&problem);
    if (permitted && status == B_OK)
        status = ServeStats(&problem);
    if (!permitted) {
        problem = "NATS refuses this daemon what it needs (" + problem + "): the server's configuration must let "
                  "node \"" + fNode + "\"'s user subscribe to " + NodeSubject(fCanonical) + ", " + NodeSubject(fCanonical)
                  + ".*, " + RosterSubject(fCanonical) + ", " + kDiscoverySubject + ", kivel.any.* and kivel.reply."
                  + fCanonical + ".>, publish to kivel.node.>, kivel.any.*, kivel.roster.*, " + kDiscoverySubject
                  + ", kivel.reply.*.*.hb and kivel.reply." + fCanonical + ".*.m, and answer what it is sent "
                  "(allow_responses)";
        status = B_NOT_ALLOWED;
    }
    if (status != B_OK) {
        fLog->error("{}", problem);
        Stop();
        return status;
    }
    // The beat calls fServing, so it is set only once Start can no longer fail.
    fLink->SetBeat([this] { fServing->Beat(); });
    if (connection.Connected())
        fLog->info("joined NATS at {}: answers for node \"{}\" on {}", connection.ConnectedUrl(), fNode,
                   fPlain ? NodeSubject(fCanonical) : NodeSubject(fCanonical) + ".* for what runs here");
    return B_OK;
}

// Finds out whether the server allows the subjects by signature, and sets fPlain when it does not.
// That is still B_OK; an error is returned only when subscribing fails or something other than a
// lane subject is refused.
status_t NodeSystem::ServeLanes(std::string* problem)
{
    // Asked once with a subject no request comes on (the daemon's own signature's): a server
    // that allows the node's plain subject alone (permissions older than the signatures'
    // subjects) still has every request for the node come there, and the senders fall back to it.
    NatsConnection& connection = fLink->Connection();
    std::string probe = NodeLaneSubject(fCanonical, kDaemonSignature, 1);
    status_t status = connection.Subscribe(
        probe, kQueueGroup, [this, &connection](natsMsg* m) { fServing->OnRequest(m, connection); }, problem);
    if (status != B_OK)
        return status;
    std::string refusal;
    bool permitted = connection.CheckSubscriptions(&refusal);
    // Taken back whatever the answer was. ServeSignatures never subscribes to the daemon's own
    // signature, so this cannot remove a subscription that is in use.
    connection.Unsubscribe(probe);
    if (permitted)
        return B_OK;
    if (!IsNodeLaneSubject(RefusedSubject(refusal, "Subscription to"))) {
        *problem = refusal;
        return B_NOT_ALLOWED;
    }
    fLog->warn("NATS does not let this daemon subscribe to {}.*: it takes every request for node \"{}\" on {}, "
               "whatever runs here, through one connection ({})",
               NodeSubject(fCanonical), fNode, NodeSubject(fCanonical), refusal);
    // Makes ServeSignatures return at once: the plain subject from Start then brings all the
    // requests.
    fPlain = true;
    return B_OK;
}

void NodeSystem::ServeSignatures(std::vector<std::string> launchFolders,
                                 std::function<std::vector<std::string>()> launchable)
{
    // Must come after Start, which makes fLink and settles fPlain. A second call does nothing
    // while fServed is there; after a failed start it is reset and the call may be made again.
    if (!fLink || fPlain || fServed)
        return;
    std::string runtime;
    if (kivel::serving::RosterDirectory(&runtime) != B_OK) {
        fLog->error("no runtime directory: this daemon takes no requests from other nodes");
        return;
    }
    std::vector<std::string> folders = {runtime};
    folders.insert(folders.end(), launchFolders.begin(), launchFolders.end());
    // Yields the signatures to serve: those of the applications running now and those that can be
    // launched. Folding each character first makes spellings that differ only in case one entry of
    // the set, so each is subscribed to once. Empty signatures and the daemon's own are left out.
    auto lister = [launchable = std::move(launchable)] {
        std::set<std::string> signatures;
        auto add = [&](const std::string& signature) {
            std::string folded = signature;
            for (char& c : folded)
                c = platform::FoldSignatureCase(c);
            if (!folded.empty() && !platform::SameSignature(folded.c_str(), kDaemonSignature))
                signatures.insert(std::move(folded));
        };
        std::vector<app_info> apps;
        be_roster->GetAppList(&apps);
        for (const app_info& app : apps)
            add(app.signature);
        if (launchable)
            for (const std::string& signature : launchable())
                add(signature);
        return signatures;
    };
    // The callback uses the links through `this`, which is why Stop stops fServed before it closes
    // them.
    fServed = std::make_unique<ServedSignatures>(
        std::move(folders), std::move(lister),
        [this](const std::string& signature, bool served) { ServeSignature(signature, served); }, fLog);
    std::string problem;
    if (!fServed->Start(&problem)) {
        fLog->error("{}: this daemon takes no requests from other nodes", problem);
        fServed.reset();
    }
}

// Subscribes or unsubscribes all lanes of one signature, both for this node by name and for any
// node. A subject that fails is logged and the rest are still tried.
void NodeSystem::ServeSignature(const std::string& signature, bool served)
{
    // Each lane of a signature on one connection, in turn over them (or all on the main link
    // without any): every connection reads its share of the node's requests on its own thread.
    for (size_t lane = 1; lane <= kNodeLanes; ++lane) {
        // The same formula serves both directions, so an unsubscribe reaches the connection that
        // holds the subscription. With two lane links, lanes 1, 2 and 3 go to fLanes[0], [1] and
        // [0]. The lambda below may keep `link` by reference because the links are held by pointer
        // and fLanes does not change after Start.
        NodeLink& link = fLanes.empty() ? *fLink : *fLanes[(lane - 1) % fLanes.size()];
        for (const std::string& subject : {NodeLaneSubject(fCanonical, signature, lane), AnyLaneSubject(signature, lane)}) {
            if (!served) {
                link.Connection().Unsubscribe(subject);
                continue;
            }
            // A refusal comes later, to the link (NodeLink::AsyncError).
            std::string problem;
            if (link.Connection().Subscribe(subject, kQueueGroup, [this, &link](natsMsg* m) { fServing->OnRequest(m, link.Connection()); },
                                            &problem) != B_OK)
                fLog->warn("{}", problem);
        }
    }
    // Said, since a request another node sends for it before this line went to NATS's way
    // meanwhile (the node's plain subject, or nobody): what to look for when one seems lost.
    fLog->info("{} requests from other nodes for {}", served ? "takes" : "no longer takes", signature);
}

uint64 NodeSystem::RosterReadings() const
{
    return fServed ? fServed->Readings() : 0;
}

void NodeSystem::RecheckServed()
{
    if (fServed)
        fServed->Recheck();
}

// Being refused the statistics subject only costs a warning. ServeLanes has run before and dealt
// with refused lane subjects, so one of those is passed over here; any other refusal is an error.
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

// Opens the main link on this thread and each lane on a thread of its own, then waits for all of
// them, even when one has already failed.
status_t NodeSystem::OpenLinks(const NatsCredentials& credentials, std::string* problem)
{
    // All at once: a server that does not answer costs the start one wait for it, not one a
    // link.
    std::vector<NodeLink*> links = {fLink.get()};
    for (const auto& lane : fLanes)
        links.push_back(lane.get());
    // Sized before any thread starts and not resized after: each thread writes only its own
    // element, so no lock is needed, and the results are read after the joins.
    std::vector<status_t> statuses(links.size(), B_OK);
    std::vector<std::string> problems(links.size());
    std::vector<std::thread> opening;
    // `i` is captured by value since the loop goes on changing it while the threads run.
    for (size_t i = 1; i < links.size(); ++i)
        opening.emplace_back([&, i] { statuses[i] = links[i]->Open(credentials, &problems[i]); });
    statuses[0] = links[0]->Open(credentials, &problems[0]);
    for (std::thread& thread : opening)
        thread.join();
    // The first failure in the order of the links is reported, the main link's before any lane's:
    // if links 1 and 2 both fail, the caller gets the text of link 1.
    for (size_t i = 0; i < links.size(); ++i) {
        if (statuses[i] != B_OK) {
            *problem = problems[i];
            return statuses[i];
        }
    }
    return B_OK;
}

// Call it after Start: without a link, `fatal` is dropped.
void NodeSystem::SetFatal(std::function<void()> fatal)
{
    if (!fLink)
        return;
    // Each link gets its own copy of `tell`; the shared pointer gives all copies the same flag.
    // exchange returns the old value, so exactly one caller sees false, even when two links report
    // at the same moment.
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

// Lane 0 is the main link, the others take the lane links in turn: with two of them, lane 3 gives
// (3 - 1) % 2 = 0, the first. Send and Cancel both go through here, so a lane must keep giving the
// same link.
NodeLink& NodeSystem::LinkFor(size_t lane)
{
    if (lane == 0 || fLanes.empty())
        return *fLink;
    return *fLanes[(lane - 1) % fLanes.size()];
}

// The caller gets a mailbox even without NATS. Every mailbox goes to the main link whatever its
// lane, but only one that `serves` is offered requests from other nodes.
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

bool NodeSystem::Send(const std::string& node, const std::string& signature, std::string payload,
                      const std::shared_ptr<NodeMailbox>& mailbox, uint64* token, RelayFailure* failure)
{
    if (!fLink) {
        *failure = {kUnknownNodeStatus, "unknown node " + QuotedNodeName(node) + ": this relay reaches node \""
                                            + fNode + "\" only (it joins no NATS system: --nats)"};
        return false;
    }
    // Two separate foldings: subjectLane must lie in 1..kNodeLanes, the lanes ServeSignature
    // subscribes to, while LinkFor goes by how many links this daemon has. Lane 0 uses subject
    // lane 1, and lane kNodeLanes + 1 comes round to 1 again.
    size_t lane = mailbox->Lane();
    size_t subjectLane = lane == 0 ? 1 : (lane - 1) % kNodeLanes + 1;
    NodeLink& link = LinkFor(lane);
    // A request for any node has no plain subject to fall back on, hence the empty one; a request
    // for a named node falls back to that node's plain subject.
    if (node == kAnyNode)
        return link.Request(AnyLaneSubject(signature, subjectLane), "", node, std::move(payload), mailbox, token,
                            failure);
    std::string canonical = CanonicalNodeName(node);
    return link.Request(NodeLaneSubject(canonical, signature, subjectLane), NodeSubject(canonical), node,
                        std::move(payload), mailbox, token, failure);
}

// The token came from the link that Send used, so the same link is found again from the mailbox's
// lane, which is constant.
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

// 0 means that no silence is known. AnySilent is asked first, so that the usual case needs no
// canonical name.
bigtime_t NodeSystem::SilentSince(const std::string& node) const
{
    if (!fHearing || !fHearing->AnySilent())
        return 0;
    return fHearing->SilentSince(CanonicalNodeName(node));
}

// Needs fServing, and so a successful Start with NATS; an IncomingRequest comes from there in the
// first place.
std::unique_ptr<AnswerRoute> NodeSystem::RouteFor(const IncomingRequest& request, const NodeMailbox& /*mailbox*/)
{
    return fServing->RouteFor(request);
}

void NodeSystem::StopServing(const RelayFailure& why)
{
    // Nobody here serves from now on: a sender hears so at once (no responders) and may go
    // elsewhere, rather than be told that this daemon stops.
    if (fServed) {
        // Stopped before the loop, so that it does not subscribe again to what is being taken
        // back. The links stay open.
        fServed->Stop();
        for (const std::string& signature : fServed->Current())
            ServeSignature(signature, false);
    }
    if (fServing)
        fServing->Close(why);
}

// Also runs after a Start that failed partway and again from the destructor, so each part is
// tested before use and the Close methods must bear a second call.
void NodeSystem::Stop()
{
    if (fServed)
        fServed->Stop();
    for (const auto& lane : fLanes)
        lane->Close();
    if (fLink)
        fLink->Close();
    // Once no answer can come any more.
    if (fDirectory)
        fDirectory->Close();
}

} // namespace kivel::relay::nodes
