// What the daemons of different nodes say to each other over NATS, and on which subjects.
//
// Subjects, each node name in its canonical form (CanonicalNodeName):
//   kivel.node.<node>.<sig>-<k>
//                         requests for the node's servers with signature <sig> (SignatureToken),
//                         in queue group "kiveld", k from 1 to kNodeLanes: a daemon subscribes
//                         only for the signatures that run under it or that it can start, so
//                         that any number of daemons may answer for one node, each request
//                         reaching one that serves it. Each k on one of the serving daemon's
//                         connections: a sending loop always uses the same k, so one client's
//                         requests keep their order, while a node's requests are spread over
//                         its daemon's connections instead of all coming through one. One
//                         token after the node, so that "kivel.node.<node>.*" permits them all.
//   kivel.any.<sig>-<k>   the same for a request that any node may serve ("ServerNode" "*"):
//                         every daemon that serves <sig> subscribes, in the same queue group,
//                         so NATS spreads the requests over the nodes that run it
//   kivel.node.<node>     every request for the node, taken by a daemon whose NATS user may
//                         not subscribe to the subjects above (permissions written before
//                         them); a sender falls back to it when nobody serves the signature's
//                         subject or when it may not publish there
//   kivel.roster.<node>   the node's roster: every daemon of the node answers (no queue
//                         group) with its own, and the asker gathers them
//   kivel.stats.<node>    what the node's daemon counted (`kivel stats`), in the same queue
//                         group; the payload is the signatures' pattern, empty for all
//   kivel.nodes           every daemon answers who it is (with its roster instead when
//                         asked so, NodeDirectory's kRosterQuestion)
//   kivel.reply.<node>.<instance>.<token>
//                         the answer to one of a daemon's requests, each with its own token:
//                         128 random bits, 32 lowercase hex digits, known only to the daemon
//                         that sent the request and the one it was sent to. The serving daemon
//                         answers on this very subject, the request's reply subject, on the
//                         connection that received the request, so that the server's response
//                         permission (allow_responses) is all a node needs to answer, and a
//                         node can answer only what it was asked. The daemon (instance: drawn
//                         at random at its start) subscribes to kivel.reply.<node>.<instance>.*,
//                         read on the thread that reads its connection; NATS's word that nobody
//                         serves a request's subject comes there too, without its subject.
//   kivel.reply.<node>.<instance>.m
//                         the daemon's marks, each published by itself right before a request
//                         sent while another may still get a no-responders: NATS handles one
//                         connection's publishes in order, so a no-responders is for the one
//                         request open between the last mark that came back and the next.
//                         A mark carries the link's secret, and one without it is dropped.
//   kivel.reply.<node>.<instance>.hb
//                         heartbeats: the daemons that serve its requests say, every period,
//                         which ones they still work on and how long their period is, the
//                         first time at once, with the first request they take from it. Every
//                         node may publish here: a heartbeat names tokens, and a node knows
//                         only the tokens of the requests sent to it
//
// Payloads are messages in the kit's flattened form: a request is a request envelope as a
// client sends it ('kvrq' with "ServerNode", "ServerSignature", "ClientMessage") and the node
// and team it came from; an answer is the server's answer, or the serving daemon's error reply.
#ifndef KIVEL_DAEMON_NODES_NODE_WIRE_H
#define KIVEL_DAEMON_NODES_NODE_WIRE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <Message.h>

namespace kivel::relay::nodes {

constexpr const char* kQueueGroup = "kiveld";
constexpr const char* kDiscoverySubject = "kivel.nodes";
constexpr const char* kHeartbeatToken = "hb";
constexpr const char* kMarkToken = "m";
constexpr const char* kReplySubjectRoot = "kivel.reply.";

constexpr size_t kNodeLanes = 8;

constexpr const char* kAnySubjectRoot = "kivel.any.";

// A signature as one subject token: its bytes in lower-case hex, the signature's ASCII letters
// folded to lower case first (signatures compare so). Nothing a signature holds ('.', '*',
// '>', white space, any byte) can widen or split the subject; a reader sees the signature's
// length in it.
std::string SignatureToken(const std::string& signature);

std::string NodeSubject(const std::string& canonicalNode);
// kivel.node.<node>.<sig>-<k>, `lane` from 1 to kNodeLanes.
std::string NodeLaneSubject(const std::string& canonicalNode, const std::string& signature, size_t lane);
// kivel.any.<sig>-<k>, `lane` from 1 to kNodeLanes.
std::string AnyLaneSubject(const std::string& signature, size_t lane);
// Whether `subject` is a signature's subject on a node (kivel.node.<node>.<sig>-<k>) or on
// any node (kivel.any.<sig>-<k>).
bool IsNodeLaneSubject(const std::string& subject);
bool IsAnyLaneSubject(const std::string& subject);
// Whether `subject` is a node's plain subject, kivel.node.<node>.
bool IsPlainNodeSubject(const std::string& subject);
std::string RosterSubject(const std::string& canonicalNode);
std::string StatsSubject(const std::string& canonicalNode);
// Whether `subject` is a node's statistics subject: kivel.stats.<node>.
bool IsStatsSubject(const std::string& subject);
// A request's token on the wire: 128 random bits.
struct WireToken {
    uint64 high = 0;
    uint64 low = 0;
    bool operator==(const WireToken& other) const { return high == other.high && low == other.low; }
    bool operator!=(const WireToken& other) const { return !(*this == other); }
};
struct WireTokenHash {
    size_t operator()(const WireToken& token) const { return static_cast<size_t>(token.high ^ (token.low * 31)); }
};
constexpr size_t kWireTokenDigits = 32;
// Drawn from the kernel's random source (getrandom), a store of them at a time for each thread.
WireToken NewWireToken();
// 32 lowercase hex digits, the one spelling a token is written and read in.
std::string TokenText(const WireToken& token);
// False for anything but that spelling.
bool ReadToken(std::string_view text, WireToken* token);
// 16 random hex digits: one of a daemon's links, for its reply prefix.
std::string RandomInstance();

std::string ReplyPrefix(const std::string& canonicalNode, const std::string& instance);
// The token of an answer's subject, <prefix>.<token>; false for any other subject.
bool AnswerToken(const std::string& subject, const std::string& prefix, WireToken* token);

// The fields a relayed request carries besides the envelope's own.
constexpr const char* kFromNodeField = "kivel:from"; // string: the node whose daemon sent it
constexpr const char* kFromTeamField = "kivel:team"; // int32: the client's team there

// A heartbeat: 'kvhb' with how often they come and the tokens still being worked on.
constexpr uint32 kHeartbeat = 'kvhb';
constexpr const char* kHeartbeatPeriodField = "period"; // int64, µs
constexpr const char* kHeartbeatOpenField = "open";     // raw, 16 bytes (high, low; big-endian) per token
// The periods a heartbeat may claim, those --nats-heartbeat takes: past the longest a silent
// daemon would hold requests too long, below the shortest its requests would be given up at a
// moment's delay.
constexpr bigtime_t kShortestHeartbeatPeriod = 50000;
constexpr bigtime_t kLongestHeartbeatPeriod = 60000000;

// Reads a heartbeat: `tokens` gets the tokens it names, `period` how often they come, as the
// daemon that sends them says, within the periods a heartbeat may claim; `unsaid` when it does
// not say. The sender's period is the one its requests go by, shorter than this daemon's own
// or not. False when `message` is no heartbeat.
bool ReadHeartbeat(const BMessage& message, bigtime_t unsaid, std::vector<WireToken>* tokens, bigtime_t* period);
// Adds `token` to a heartbeat.
void AddHeartbeatToken(BMessage* heartbeat, const WireToken& token);

// The flattened form of `message`.
std::string Flattened(const BMessage& message);
// `data` as a message; false when it is none.
bool Unflattened(const void* data, size_t size, BMessage* message);

// The subject a server's refusal names: `what` "Publish to" or "Subscription to" in
// ... Publish to "kivel.node.c" ...; empty when it names none.
std::string RefusedSubject(const std::string& text, const std::string& what);

// Splits a reply subject "<prefix>.<token>" into its two parts; false when the last part is
// no token of ours (another client's reply subject, or a daemon's of an older version that
// counted its tokens: answered, but not kept alive).
bool SplitReplySubject(const std::string& subject, std::string* prefix, WireToken* token);

} // namespace kivel::relay::nodes

#endif
