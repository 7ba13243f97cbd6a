#include "NodeLink.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "NodeName.h"
#include "NodeOptions.h"
#include "NodeWire.h"
#include "RelayProtocol.h"
#include "Sys.h"

namespace kivel::relay::nodes {

namespace {

// How long requests for a node go to its plain subject after its lane subject failed them.
constexpr bigtime_t kFallbackFor = 60000000;
// How long the answers to what was asked with Ask are taken: longer than any gathering's window.
constexpr bigtime_t kAskedFor = 600000000;
// The key of the lines about dropped answers.
constexpr const char* kDroppedKey = "answer dropped";

// A mark: the link's secret, then its number.
constexpr size_t kMarkSize = 24;

void PutMark(const WireToken& secret, uint64 number, unsigned char* bytes)
{
    std::memcpy(bytes, &secret.high, 8);
    std::memcpy(bytes + 8, &secret.low, 8);
    std::memcpy(bytes + 16, &number, 8);
}

std::string Seconds(bigtime_t micros)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(micros) / 1e6);
    return text;
}

} // namespace

NodeLink::NodeLink(const NodeOptions& options, std::string node, Role role, const std::string& name,
                   std::shared_ptr<spdlog::logger> log)
    : fNode(std::move(node)),
      fRole(role),
      fLog(std::move(log)),
      fPeriod(options.Heartbeat()),
      fConnection(options, name, fLog),
      fReplyPrefix(ReplyPrefix(fNode, RandomInstance())),
      fHeartbeatSubject(fReplyPrefix + "." + kHeartbeatToken),
      fMarkSubject(fReplyPrefix + "." + kMarkToken),
      fMarkSecret(NewWireToken())
{
    fConnection.TellOfWaiting(fRole == Role::kMain);
}

NodeLink::~NodeLink()
{
    Close();
}

status_t NodeLink::Open(const NatsCredentials& credentials, std::string* problem)
{
    if (status_t status = fConnection.Open(credentials, this, problem); status != B_OK)
        return status;
    // Answers, marks, heartbeats and NATS's no-responders all on the reader, in the order the
    // server sent them: a no-responders is placed by the marks around it.
    if (status_t status = fConnection.Subscribe(fReplyPrefix + ".*", "", [this](natsMsg* m) { OnAnswer(m); }, problem,
                                                NatsConnection::Delivery::kReaderWithNoResponders);
        status != B_OK)
        return status;
    fTicker = std::thread([this] {
        platform::sys::NameThisThread("nodes ticker");
        bigtime_t nextBeat = system_time() + fPeriod;
        std::unique_lock lock(fMutex);
        while (!fStopping) {
            // A few times the shortest period in play, ours or a serving daemon's, so that one
            // that stops reading is noticed within about its own period.
            bigtime_t shortest = fPeriod;
            if (bigtime_t heard = fHearing ? fHearing->ShortestPeriod() : 0; heard > 0)
                shortest = std::min(shortest, heard);
            fWake.wait_for(lock, std::chrono::microseconds(std::clamp<bigtime_t>(shortest / 4, 10000, 250000)));
            if (fStopping)
                break;
            lock.unlock();
            Tick();
            if (system_time() >= nextBeat) {
                nextBeat = system_time() + fPeriod;
                std::function<void()> beat;
                {
                    std::lock_guard beatLock(fMutex);
                    beat = fBeat;
                }
                if (beat)
                    beat();
            }
            lock.lock();
        }
    });
    return B_OK;
}

bool NodeLink::OwnsReplySubject(const char* reply) const
{
    return reply != nullptr && std::strncmp(reply, fReplyPrefix.c_str(), fReplyPrefix.size()) == 0
           && reply[fReplyPrefix.size()] == '.';
}

std::string NodeLink::ReplySubject(const WireToken& token) const
{
    return fReplyPrefix + "." + TokenText(token);
}

natsStatus NodeLink::PublishMarked(const std::string& subject, const WireToken& token, const void* data, size_t size)
{
    std::string reply = ReplySubject(token);
    // Decided, numbered and published under one lock, so that the marks go out in their
    // numbers' order and each request after the mark it was counted behind.
    std::lock_guard lock(fMarkMutex);
    natsStatus status;
    if (!fUnmarked.empty() && fUnmarked.back().first == fMarks) {
        // Another request since the last mark may yet be refused: a mark between them tells
        // their no-responders apart. With none open (one request at a time) no mark is sent.
        unsigned char mark[kMarkSize];
        uint64 number = fMarks + 1;
        PutMark(fMarkSecret, number, mark);
        bool markSent = false;
        status = fConnection.PublishAfterMark(fMarkSubject, mark, sizeof mark, subject, reply, data, size, &markSent);
        if (markSent)
            fMarks = number;
    } else {
        status = fConnection.Publish(subject, reply, data, size);
    }
    if (status == NATS_OK)
        fUnmarked.emplace_back(fMarks, token);
    return status;
}

void NodeLink::Confirmed(const WireToken& token)
{
    std::lock_guard lock(fMarkMutex);
    // Answers mostly come in the order of their requests: the oldest first.
    auto found = std::find_if(fUnmarked.begin(), fUnmarked.end(), [&](const auto& open) { return open.second == token; });
    if (found != fUnmarked.end())
        fUnmarked.erase(found);
}

bool NodeLink::Request(const std::string& subject, const std::string& fallback, const std::string& node,
                       std::string payload, std::shared_ptr<AnswerSink> sink, uint64* token, RelayFailure* failure)
{
    if (!fConnection.Connected()) {
        std::string why = fConnection.LastError();
        *failure = {kNatsDownStatus,
                    "NATS is unreachable (" + fConnection.ServerList() + (why.empty() ? "" : ": " + why)
                        + "); this daemon reconnects by itself, and until then every request for another node fails",
                    kUndelivered};
        return false;
    }
    uint64 mine = fNextToken++;
    OpenRequests::Entry entry;
    entry.handle = mine;
    entry.token = NewWireToken();
    entry.sink = std::move(sink);
    entry.node = node;
    entry.canonical = CanonicalNodeName(node);
    entry.subject = subject;
    entry.lastHeard = system_time();
    entry.period = PeriodOf(entry.canonical);
    auto bytes = std::make_shared<const std::string>(std::move(payload));
    if (!fallback.empty() && FallsBack(fallback)) {
        entry.subject = fallback;
    } else if (!fallback.empty()) {
        entry.fallback = fallback;
        entry.payload = bytes; // shared, not copied: a request may be megabytes
    }
    if (!Send(std::move(entry), std::move(bytes), failure))
        return false;
    *token = mine;
    return true;
}

bool NodeLink::Send(OpenRequests::Entry entry, std::shared_ptr<const std::string> payload, RelayFailure* failure)
{
    std::string subject = entry.subject;
    WireToken token = entry.token;
    fOpen.Add(std::move(entry));
    natsStatus status = PublishMarked(subject, token, payload->data(), payload->size());
    if (status == NATS_OK)
        return true;
    fOpen.Take(token);
    if (status == NATS_MAX_PAYLOAD)
        *failure = OverNatsPayload("the request", payload->size(), fConnection.MaxPayload());
    else
        *failure = {kNatsDownStatus, "cannot send to NATS (" + NatsText(status) + ")", kUndelivered};
    return false;
}

bigtime_t NodeLink::PeriodOf(const std::string& canonicalNode)
{
    {
        std::lock_guard lock(fPeriodsMutex);
        if (auto found = fPeriods.find(canonicalNode); found != fPeriods.end())
            return found->second;
    }
    // What another link heard. A daemon announces its period with its first heartbeat to a
    // link, as soon as it has a request of that link's; until then a request waits by the
    // longer of this daemon's period and the usual one, so that an older daemon, which beats
    // only on its period, is not given up before its first beat.
    bigtime_t heard = fHearing ? fHearing->PeriodOf(canonicalNode) : 0;
    return heard > 0 ? heard : std::max(fPeriod, NodeOptions{}.Heartbeat());
}

void NodeLink::Heard(const std::string& canonicalNode, bigtime_t period)
{
    if (period <= 0) {
        if (fHearing)
            fHearing->Heard(canonicalNode);
        return;
    }
    {
        std::lock_guard lock(fPeriodsMutex);
        // As many nodes as answer, each a few bytes: cleared rather than bounded one by one.
        if (fPeriods.size() >= 4096 && fPeriods.find(canonicalNode) == fPeriods.end())
            fPeriods.clear();
        fPeriods[canonicalNode] = period;
    }
    if (fHearing)
        fHearing->Announced(canonicalNode, period);
}

void NodeLink::KeepFallingBack(const std::string& fallback)
{
    {
        std::lock_guard lock(fMutex);
        fFallingBack[fallback] = system_time() + kFallbackFor;
    }
    fFallbacks.store(true, std::memory_order_release);
}

void NodeLink::SendToFallback(OpenRequests::Entry entry, bool keep)
{
    // Nobody serving one signature's subject says nothing of the node's others, and an answer
    // on the plain subject says nothing of who takes it next (a daemon of today that serves the
    // signature only on its connections' subjects meanwhile, or one that runs nothing of it):
    // the fallback is kept to only when NATS refuses the signature's subject itself.
    if (keep)
        KeepFallingBack(entry.fallback);
    std::shared_ptr<const std::string> payload = std::move(entry.payload);
    entry.subject = std::move(entry.fallback);
    entry.fallback.clear();
    entry.payload.reset();
    entry.lastHeard = system_time();
    std::shared_ptr<AnswerSink> sink = entry.sink;
    uint64 handle = entry.handle;
    RelayFailure failure;
    if (!Send(std::move(entry), payload, &failure)) {
        NodeAnswer answer;
        answer.status = failure.status;
        answer.reason = failure.reason;
        answer.mayHaveRun = failure.mayHaveRun;
        sink->Answered(handle, std::move(answer));
    }
}

bool NodeLink::FallsBack(const std::string& fallback)
{
    if (!fFallbacks.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(fMutex);
    auto found = fFallingBack.find(fallback);
    if (found == fFallingBack.end())
        return false;
    if (found->second > system_time())
        return true;
    fFallingBack.erase(found);
    fFallbacks.store(!fFallingBack.empty(), std::memory_order_release);
    return false;
}

void NodeLink::Cancel(uint64 token)
{
    fOpen.TakeHandle(token);
}

bool NodeLink::Ask(const std::string& subject, uint64 token, const std::string& payload, RelayFailure* failure)
{
    if (!fConnection.Connected()) {
        *failure = {kNatsDownStatus, "NATS is unreachable (" + fConnection.ServerList() + ")"};
        return false;
    }
    WireToken wire = NewWireToken();
    {
        std::lock_guard lock(fAskMutex);
        fAsked[wire] = {token, system_time() + kAskedFor};
    }
    natsStatus status = PublishMarked(subject, wire, payload.data(), payload.size());
    if (status != NATS_OK) {
        std::lock_guard lock(fAskMutex);
        fAsked.erase(wire);
        *failure = {kNatsDownStatus, "cannot send to NATS (" + NatsText(status) + ")"};
        return false;
    }
    return true;
}

void NodeLink::SetAnswerTaker(AnswerTaker taker)
{
    std::lock_guard lock(fMutex);
    fAnswerTaker = std::move(taker);
}

void NodeLink::OnAnswer(natsMsg* message)
{
    if (message == nullptr)
        return OnNoResponders();
    NatsConnection::OwnedMessage owned(message);
    std::string subject = natsMsg_GetSubject(message);
    if (subject == fMarkSubject)
        return OnMark(message);
    auto reply = std::make_unique<BMessage>();
    bool readable = Unflattened(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)),
                                reply.get());

    if (subject == fHeartbeatSubject) {
        std::vector<WireToken> tokens;
        bigtime_t period;
        if (readable && ReadHeartbeat(*reply, 0, &tokens, &period)) {
            for (const std::string& node : fOpen.Heard(tokens, period, system_time()))
                Heard(node, period);
        }
        return;
    }
    WireToken token;
    if (!AnswerToken(subject, fReplyPrefix, &token))
        return Dropped(subject, "no subject this daemon asks to be answered on");
    TakeAnswer(token, natsMsg_IsNoResponders(message), std::move(reply), readable);
}

void NodeLink::OnMark(natsMsg* message)
{
    unsigned char expected[kMarkSize];
    uint64 number = 0;
    if (natsMsg_GetDataLength(message) == static_cast<int>(kMarkSize))
        std::memcpy(&number, natsMsg_GetData(message) + 16, 8);
    PutMark(fMarkSecret, number, expected);
    if (number == 0 || std::memcmp(natsMsg_GetData(message), expected, kMarkSize) != 0)
        return Dropped(fMarkSubject, "a mark without the link's secret");
    std::lock_guard lock(fMarkMutex);
    fMarksBack = std::max(fMarksBack, number);
    while (!fUnmarked.empty() && fUnmarked.front().first < number)
        fUnmarked.pop_front();
}

void NodeLink::OnNoResponders()
{
    // The server answers each of the link's publishes in order: this is for a request sent
    // after the last mark that came back and before the next one, of which one at most is
    // neither answered nor refused yet, the oldest left. One that was answered had a server.
    WireToken token;
    {
        std::lock_guard lock(fMarkMutex);
        if (fUnmarked.empty() || fUnmarked.front().first != fMarksBack)
            return Dropped(fReplyPrefix + ".*", "a no-responders for no request of this daemon's");
        token = fUnmarked.front().second;
        fUnmarked.pop_front();
    }
    TakeAnswer(token, true, nullptr, false);
}

void NodeLink::TakeAnswer(const WireToken& token, bool noResponders, std::unique_ptr<BMessage> reply, bool readable)
{
    std::optional<OpenRequests::Entry> entry = fOpen.Take(token);
    if (!entry) {
        // What was asked with Ask, or no request of this link's any more.
        uint64 handle = 0;
        AnswerTaker taker;
        {
            std::lock_guard lock(fAskMutex);
            auto asked = fAsked.find(token);
            if (asked != fAsked.end()) {
                handle = asked->second.handle;
                if (noResponders)
                    fAsked.erase(asked);
            }
        }
        if (handle == 0)
            return Dropped(ReplySubject(token), "no request of this daemon's has that token (any more)");
        if (!noResponders)
            Confirmed(token);
        {
            std::lock_guard lock(fMutex);
            taker = fAnswerTaker;
        }
        if (taker)
            taker(handle, noResponders, readable ? std::move(reply) : nullptr);
        return;
    }
    uint64 handle = entry->handle;
    if (!noResponders)
        Confirmed(token);
    if (noResponders && !entry->fallback.empty())
        return SendToFallback(std::move(*entry), false);
    NodeAnswer answer;
    if (noResponders) {
        answer.status = kNoNodeDaemonStatus;
        answer.reason = "no relay daemon answers for node \"" + entry->node + "\": nothing on NATS ("
                        + fConnection.ServerList() + ") serves " + entry->subject;
        answer.mayHaveRun = false;
        return entry->sink->Answered(handle, std::move(answer));
    }
    // Whatever it says, its daemon speaks.
    if (fHearing)
        fHearing->Heard(entry->canonical);
    if (!readable) {
        answer.status = kBadNodeAnswerStatus;
        answer.reason = "the answer from node \"" + entry->node + "\" is no message";
    } else {
        answer.reply = std::move(reply);
    }
    entry->sink->Answered(handle, std::move(answer));
}

void NodeLink::Dropped(const std::string& subject, const char* why)
{
    uint64 heldBack = 0;
    if (fRepeats.Admit(kDroppedKey, system_time(), &heldBack))
        fLog->warn("dropped an answer that came on {}: {}{}", subject, why,
                   heldBack > 0 ? " (" + std::to_string(heldBack) + " more like it were not logged)" : "");
}

void NodeLink::Tick()
{
    bigtime_t now = system_time();
    if (std::string refusal; !fConnection.Connected() && fConnection.CredentialsRefused(&refusal))
        Fatal("it refused the credentials: " + refusal);
    {
        std::lock_guard lock(fAskMutex);
        std::erase_if(fAsked, [now](const auto& asked) { return asked.second.until < now; });
    }
    for (auto& [token, entry] : fOpen.TakeSilent(now)) {
        // Only the silence is known: the daemon may be stopped, cut off or gone, and the
        // request may have run there, or still run.
        NodeAnswer answer;
        answer.status = kNodeGoneStatus;
        answer.reason = "no word from the relay daemon of node \"" + entry.node + "\" for "
                        + Seconds(now - entry.lastHeard) + " with the request open there (three of its heartbeat "
                        + "periods of " + Seconds(entry.period) + "); it may have run the request";
        answer.mayHaveRun = true;
        entry.sink->Answered(token, std::move(answer));
    }
    if (fHearing) {
        for (const auto& [node, late] : fOpen.Late(now))
            fHearing->Late(node, late.since, late.period, now);
        fHearing->Expire(now);
    }
    std::function<void()> tick;
    std::vector<std::shared_ptr<NodeMailbox>> mailboxes;
    {
        std::lock_guard lock(fMutex);
        tick = fTick;
        std::erase_if(fMailboxes, [](const auto& mailbox) { return mailbox.expired(); });
        for (const auto& mailbox : fMailboxes)
            if (auto alive = mailbox.lock())
                mailboxes.push_back(std::move(alive));
    }
    if (tick)
        tick();
    for (const auto& mailbox : mailboxes)
        mailbox->Kick();
}

void NodeLink::FailAll(OpenRequests::Taken taken, status_t status, const std::string& reason, bool mayHaveRun)
{
    for (auto& [token, entry] : taken) {
        NodeAnswer answer;
        answer.status = status;
        answer.reason = reason;
        answer.mayHaveRun = mayHaveRun;
        entry.sink->Answered(token, std::move(answer));
    }
}

void NodeLink::SetBeat(std::function<void()> beat)
{
    std::lock_guard lock(fMutex);
    fBeat = std::move(beat);
}

void NodeLink::SetTick(std::function<void()> tick)
{
    std::lock_guard lock(fMutex);
    fTick = std::move(tick);
}

void NodeLink::AddMailbox(const std::shared_ptr<NodeMailbox>& mailbox)
{
    std::lock_guard lock(fMutex);
    fMailboxes.push_back(mailbox);
}

void NodeLink::SetFatal(std::function<void(const std::string&)> fatal)
{
    std::lock_guard lock(fMutex);
    fFatal = std::move(fatal);
}

void NodeLink::Close()
{
    {
        std::lock_guard lock(fMutex);
        fStopping = true;
    }
    fWake.notify_all();
    if (fTicker.joinable())
        fTicker.join();
    fConnection.Close();
    // Each was published, and may have reached its node.
    RelayFailure stopping = StoppingFailure();
    FailAll(fOpen.TakeAll(), stopping.status, stopping.reason, true);
    for (const auto& [key, count] : fRepeats.TakeHeldBack())
        if (key == kDroppedKey)
            fLog->warn("dropped {} more answers that came on {}.* for no request of this daemon's", count,
                       fReplyPrefix);
}

void NodeLink::Fatal(const std::string& text)
{
    std::function<void(const std::string&)> fatal;
    {
        std::lock_guard lock(fMutex);
        // Before the daemon runs, a refusal is the starter's to report; and once is enough.
        if (!fFatal || fFatalTold)
            return;
        fFatalTold = true;
        fatal = fFatal;
    }
    fatal(text);
}

void NodeLink::Disconnected()
{
    {
        std::lock_guard lock(fMutex);
        if (fStopping)
            return; // closed on purpose: Close answers what is open
    }
    OpenRequests::Taken open = fOpen.TakeAll();
    {
        // The server's answers to what the lost connection published are lost with it.
        std::lock_guard lock(fMarkMutex);
        fUnmarked.clear();
        fMarksBack = fMarks; // the marks still out come back no more
    }
    std::string why = fConnection.LastError();
    if (fRole == Role::kMain)
        fLog->warn("lost the connection to NATS ({}{}); reconnecting in the background, and until then every "
                   "request for another node fails at once",
                   fConnection.ServerList(), why.empty() ? "" : ": " + why);
    if (!open.empty())
        fLog->info("{} requests open on other nodes were answered so", open.size());
    FailAll(std::move(open), kNatsDownStatus,
            "the connection to NATS was lost while another node had the request; it may have run there", true);
}

void NodeLink::Reconnected()
{
    if (fRole == Role::kMain)
        fLog->info("joined NATS at {}", fConnection.ConnectedUrl());
}

void NodeLink::AsyncError(natsStatus status, const std::string& text)
{
    uint64 heldBack = 0;
    if (status == NATS_NOT_PERMITTED) {
        // Said once at the start (NodeSystem); the requests come on the plain subject.
        if (std::string subject = RefusedSubject(text, "Subscription to");
            IsNodeLaneSubject(subject) || IsStatsSubject(subject))
            return;
        if (std::string subject = RefusedSubject(text, "Subscription to"); IsAnyLaneSubject(subject)) {
            if (fRepeats.Admit("any refused", system_time(), &heldBack))
                fLog->warn("NATS does not let this daemon subscribe to kivel.any.*: requests for a server on any "
                           "node (\"*\") do not come here from other nodes ({})",
                           text);
            return;
        }
        if (std::string subject = RefusedSubject(text, "Publish to"); IsNodeLaneSubject(subject)) {
            for (auto& [token, entry] : fOpen.TakeForSubject(subject))
                SendToFallback(std::move(entry), true);
            return;
        }
        if (std::string subject = RefusedSubject(text, "Publish to"); subject.rfind(kReplySubjectRoot, 0) == 0) {
            // An answer to another node's request: the response permission for it ran out.
            if (fRepeats.Admit("answer refused", system_time(), &heldBack))
                fLog->warn("NATS did not let this daemon answer another node's request ({}): the server's "
                           "permissions for node \"{}\" must allow responses for as long as a request may take "
                           "(allow_responses){}",
                           subject, fNode,
                           heldBack > 0 ? " (" + std::to_string(heldBack) + " more like it were not logged)" : "");
            return;
        }
        if (std::string subject = RefusedSubject(text, "Publish to"); !subject.empty()) {
            FailAll(fOpen.TakeForSubject(subject), kNodeRefusedStatus,
                    "NATS does not let this daemon send to " + subject + " (" + text + ")", kUndelivered);
            if (fRepeats.Admit("publish refused " + subject, system_time(), &heldBack))
                fLog->warn("NATS does not let this daemon publish to {}: the server's permissions for node \"{}\" "
                           "must allow it",
                           subject, fNode);
            return;
        }
        Fatal(text);
        return;
    }
    if (fRepeats.Admit("nats " + std::to_string(status), system_time(), &heldBack))
        fLog->warn("NATS: {}{}", text.empty() ? natsStatus_GetText(status) : text,
                   heldBack > 0 ? " (" + std::to_string(heldBack) + " more like it were not logged)" : "");
}

} // namespace kivel::relay::nodes
