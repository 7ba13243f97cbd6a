#include "NodeSystem.h"

#include "NodeDirectory.h"
#include "NodeLink.h"
#include "NodeName.h"
#include "NodeWire.h"
#include "RelayProtocol.h"
#include "RelayRequest.h"
#include "RemoteServing.h"

namespace kivel::relay::nodes {

NodeSystem::NodeSystem(const NodeOptions& options, std::string node, std::shared_ptr<spdlog::logger> log)
    : fOptions(options), fNode(std::move(node)), fCanonical(CanonicalNodeName(fNode)), fLog(std::move(log))
{
}

NodeSystem::~NodeSystem()
{
    Stop();
}

status_t NodeSystem::Start()
{
    if (!fOptions.Enabled()) {
        fDirectory = std::make_unique<NodeDirectory>(fNode, nullptr);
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
    fLink = std::make_unique<NodeLink>(fOptions, fCanonical, fLog);
    fServing = std::make_unique<RemoteServing>(fLink->Connection(), fNode, fLink->Period(), fLog);
    fDirectory = std::make_unique<NodeDirectory>(fNode, fLink.get());
    status_t status = fLink->Open(credentials, &problem);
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
    if (status == B_OK && !connection.CheckSubscriptions(&problem)) {
        problem = "NATS refuses this daemon what it needs (" + problem + "): the server's configuration must let "
                  "node \"" + fNode + "\"'s user subscribe to " + NodeSubject(fCanonical) + ", "
                  + RosterSubject(fCanonical) + ", " + kDiscoverySubject + " and kivel.reply." + fCanonical
                  + ".>, and publish to kivel.node.*, kivel.roster.*, " + kDiscoverySubject + " and kivel.reply.>";
        status = B_NOT_ALLOWED;
    }
    if (status != B_OK) {
        fLog->error("{}", problem);
        fLink->Close();
        return status;
    }
    fLink->SetBeat([this] { fServing->Beat(); });
    if (connection.Connected())
        fLog->info("joined NATS at {}: answers for node \"{}\" on {}", connection.ConnectedUrl(), fNode,
                   NodeSubject(fCanonical));
    return B_OK;
}

void NodeSystem::SetFatal(std::function<void()> fatal)
{
    if (!fLink)
        return;
    fLink->SetFatal([this, fatal = std::move(fatal)](const std::string& text) {
        fLog->error("NATS at {} refuses this daemon what it needs ({}); it stops rather than serve node \"{}\" "
                    "deaf",
                    fLink->Connection().ServerList(), text, fNode);
        fatal();
    });
}

std::shared_ptr<NodeMailbox> NodeSystem::Attach(BMessenger wake, bool serves)
{
    auto mailbox = std::make_shared<NodeMailbox>(std::move(wake));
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

bool NodeSystem::Send(const std::string& node, const std::string& payload,
                      const std::shared_ptr<NodeMailbox>& mailbox, uint64* token, RelayFailure* failure)
{
    if (!fLink) {
        *failure = {kUnknownNodeStatus, "unknown node " + QuotedNodeName(node) + ": this relay reaches node \""
                                            + fNode + "\" only (it joins no NATS system: --nats)"};
        return false;
    }
    return fLink->Request(NodeSubject(CanonicalNodeName(node)), node, payload, mailbox, token, failure);
}

void NodeSystem::Cancel(uint64 token)
{
    if (fLink)
        fLink->Cancel(token);
}

int64 NodeSystem::MaxPayload() const
{
    return fLink ? fLink->Connection().MaxPayload() : 0;
}

std::unique_ptr<AnswerRoute> NodeSystem::RouteFor(const std::string& replySubject)
{
    return fServing->RouteFor(replySubject);
}

void NodeSystem::StopServing(const RelayFailure& why)
{
    if (fServing)
        fServing->Close(why);
}

void NodeSystem::Stop()
{
    if (fLink)
        fLink->Close();
}

} // namespace kivel::relay::nodes
