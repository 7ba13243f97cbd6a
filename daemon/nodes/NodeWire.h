// What the daemons of different nodes say to each other over NATS, and on which subjects.
//
// Subjects, each node name in its canonical form (CanonicalNodeName):
//   kivel.node.<node>     requests for the node's servers, in queue group "kiveld", so that
//                         any number of daemons may answer for one node, each request reaching
//                         one of them
//   kivel.node.<node>.<k> the same requests, k from 1 to kNodeLanes, each subject on one of
//                         the serving daemon's connections: a sending loop always uses the
//                         same k, so one client's requests keep their order, while a node's
//                         requests are spread over its daemon's connections instead of all
//                         coming through one. A sender falls back to kivel.node.<node> when
//                         nobody serves k (a daemon of an older version, or one whose NATS
//                         user may not subscribe to it) or when it may not publish to it.
//   kivel.roster.<node>   the node's roster, in the same queue group
//   kivel.stats.<node>    what the node's daemon counted (`kivel stats`), in the same queue
//                         group; the payload is the signatures' pattern, empty for all
//   kivel.nodes           every daemon answers who it is
//   kivel.reply.<node>.<instance>.<token>
//                         the answers to one daemon's requests, each with its own token; the
//                         daemon (instance: a random number drawn at its start) subscribes to
//                         kivel.reply.<node>.<instance>.*
//   kivel.reply.<node>.<instance>.<token>.a
//                         the same answers, for a request that asks for them there
//                         (kAnswerApartField): the daemon reads these on the thread that reads
//                         its connection, while what comes on the reply subject itself goes
//                         through a thread of the NATS client's own. Only that way does NATS's
//                         word that nobody serves a request's subject come with the subject
//                         (and so with the request it was for); everything else is spared
//                         the hand-over. Daemons of an older version answer on the reply
//                         subject, which is still read.
//   kivel.reply.<node>.<instance>.hb
//                         heartbeats: the daemons that serve its requests say, every period,
//                         which ones they still work on and how long their period is, the
//                         first time at once, with the first request they take from it
//
// Payloads are messages in the kit's flattened form: a request is a request envelope as a
// client sends it ('kvrq' with "ServerNode", "ServerSignature", "ClientMessage") and the node
// and team it came from; an answer is the server's answer, or the serving daemon's error reply.
#ifndef KIVEL_DAEMON_NODES_NODE_WIRE_H
#define KIVEL_DAEMON_NODES_NODE_WIRE_H

#include <string>
#include <vector>

#include <Message.h>

namespace kivel::relay::nodes {

constexpr const char* kQueueGroup = "kiveld";
constexpr const char* kDiscoverySubject = "kivel.nodes";
constexpr const char* kHeartbeatToken = "hb";
constexpr const char* kReplySubjectRoot = "kivel.reply.";

constexpr size_t kNodeLanes = 8;

std::string NodeSubject(const std::string& canonicalNode);
// kivel.node.<node>.<k>, `lane` from 1 to kNodeLanes.
std::string NodeLaneSubject(const std::string& canonicalNode, size_t lane);
// Whether `subject` is a node's lane subject: kivel.node.<node>.<k>.
bool IsNodeLaneSubject(const std::string& subject);
std::string RosterSubject(const std::string& canonicalNode);
std::string StatsSubject(const std::string& canonicalNode);
// Whether `subject` is a node's statistics subject: kivel.stats.<node>.
bool IsStatsSubject(const std::string& subject);
std::string ReplyPrefix(const std::string& canonicalNode, const std::string& instance);
// Where the answer to a request that came with `replySubject` goes when the request asks for
// it apart: <replySubject>.a for a reply subject of a daemon's, else `replySubject` itself.
std::string AnswerSubject(const std::string& replySubject);
// The token of an answer's subject, <prefix>.<token> or <prefix>.<token>.a; false for any
// other subject.
bool AnswerToken(const std::string& subject, const std::string& prefix, uint64* token);

// The fields a relayed request carries besides the envelope's own.
constexpr const char* kFromNodeField = "kivel:from"; // string: the node whose daemon sent it
constexpr const char* kFromTeamField = "kivel:team"; // int32: the client's team there
constexpr const char* kAnswerApartField = "kivel:apart"; // bool: answer on AnswerSubject

// A heartbeat: 'kvhb' with how often they come and the tokens still being worked on.
constexpr uint32 kHeartbeat = 'kvhb';
constexpr const char* kHeartbeatPeriodField = "period"; // int64, µs
constexpr const char* kHeartbeatOpenField = "open";     // int64, one per token
// The periods a heartbeat may claim, those --nats-heartbeat takes: past the longest a silent
// daemon would hold requests too long, below the shortest its requests would be given up at a
// moment's delay.
constexpr bigtime_t kShortestHeartbeatPeriod = 50000;
constexpr bigtime_t kLongestHeartbeatPeriod = 60000000;

// Reads a heartbeat: `tokens` gets the tokens it names, `period` how often they come, as the
// daemon that sends them says, within the periods a heartbeat may claim; `unsaid` when it does
// not say. The sender's period is the one its requests go by, shorter than this daemon's own
// or not. False when `message` is no heartbeat.
bool ReadHeartbeat(const BMessage& message, bigtime_t unsaid, std::vector<uint64>* tokens, bigtime_t* period);

// The flattened form of `message`.
std::string Flattened(const BMessage& message);
// `data` as a message; false when it is none.
bool Unflattened(const void* data, size_t size, BMessage* message);

// The subject a server's refusal names: `what` "Publish to" or "Subscription to" in
// ... Publish to "kivel.node.c" ...; empty when it names none.
std::string RefusedSubject(const std::string& text, const std::string& what);

// Splits a reply subject "<prefix>.<token>" into its two parts; false when the last part is
// no token of ours (another client's reply subject: answered, but not kept alive).
bool SplitReplySubject(const std::string& subject, std::string* prefix, uint64* token);

} // namespace kivel::relay::nodes

#endif
