// What the relay daemon kiveld says besides relaying: the error reply it answers an envelope
// with when the request cannot be delivered, how much it holds for requests not answered yet,
// and the monitor protocol that `kivel monitor` speaks. Header-only, for the daemon, the tools
// and the tests alike.
//
// The request envelope itself ('kvrq' with "ServerNode", "ServerSignature", "ClientMessage")
// is libkivel's; its names are repeated here so that the daemon does not link the library.
#ifndef KIVEL_DAEMON_RELAY_PROTOCOL_H
#define KIVEL_DAEMON_RELAY_PROTOCOL_H

#include <string>

#include <Errors.h>
#include <SupportDefs.h>

#include "FourCC.h"

namespace kivel::relay {

constexpr const char* kDaemonSignature = "application/x-vnd.hdw-KIVEL";

// --- The request envelope, as clients send it.
constexpr uint32 kEnvelope = 'kvrq';
constexpr const char* kServerNodeField = "ServerNode";
constexpr const char* kServerSignatureField = "ServerSignature";
constexpr const char* kClientMessageField = "ClientMessage";

// A node name that always means the node the daemon runs on, whatever it is called.
constexpr const char* kLocalNodeAlias = "localhost";

// --- The error reply. Answers an envelope whose request could not be delivered, in place of
// the server's answer. It carries exactly these three fields, whose names no service uses, so a
// caller that looks for its service's fields finds none and treats the request as failed.
constexpr uint32 kErrorReply = 'kver';
constexpr const char* kStatusField = "kivel:status"; // int32: one of the statuses below
constexpr const char* kReasonField = "kivel:reason"; // string: a sentence for a person
// bool: false when the request certainly reached no server (it was refused, or nobody took it,
// before any server could read it), so that sending it again cannot run it twice; true when
// it may have reached one: the server went away, or the way back was lost, after it had the
// request (it may have run, and may still). A daemon of an older version's error reply lacks
// it: take that as true. An error reply that came from another node's daemon keeps that
// daemon's word.
constexpr const char* kMayHaveRunField = "kivel:may_have_run";

// The status of each kind of failure. A server that drops a request (deletes it unanswered)
// is no failure of the relay: its B_NO_REPLY reaches the client as it is.
constexpr status_t kMalformedEnvelopeStatus = B_BAD_VALUE;              // a field missing or mistyped
constexpr status_t kUnknownNodeStatus = B_NAME_NOT_FOUND;               // "ServerNode" names no node we reach
constexpr status_t kNoServerStatus = B_LAUNCH_FAILED_APP_NOT_FOUND;     // no such application runs
constexpr status_t kServerGoneStatus = B_BAD_PORT_ID;                   // it died or hung up first
constexpr status_t kLaunchFailedStatus = B_LAUNCH_FAILED;               // --launch: could not start it
constexpr status_t kLaunchTimedOutStatus = B_TIMED_OUT;                 // --launch: it never registered
constexpr status_t kBusyStatus = B_BUSY;                                // too much waits for it already
constexpr status_t kStoppingStatus = B_CANCELED;                        // the daemon stops
constexpr status_t kSelfStatus = B_NOT_ALLOWED;                         // addressed to the daemon itself
constexpr status_t kOwnSenderStatus = B_MESSAGE_TO_SELF;                // the server is the client itself
constexpr status_t kNotEnvelopeStatus = B_BAD_VALUE;                    // a message that is no envelope
// Any other status in an error reply is the kit's own, from a send to the server that failed.

// --- What the daemon holds for requests it has not answered yet. Past either cap a request
// gets the error reply with kBusyStatus. Its bytes are the client's request as sent; they
// count from its arrival to its answer, so that they bound what waits for a server in the
// daemon's connection to it too (where the daemon cannot see it).
constexpr size_t kMaxOpenRequestsPerServer = 16384;
constexpr size_t kMaxOpenRequests = 65536;
// As much as one connection may hold unwritten, so that a server's requests fit in it.
constexpr size_t kMaxOpenBytesPerServer = 64u * 1024u * 1024u;
constexpr size_t kMaxOpenBytes = 256u * 1024u * 1024u;

// --- Monitors. A monitor sends kMonitorSubscribe with a reply handler. The daemon keeps the
// subscription open, sends kMonitorHello at once and a kMonitorEvent for every request it
// finishes from then on (to the subscription's return address), and answers the subscription
// with kMonitorEnd when it stops or drops the monitor. Each event is sent with a reply
// handler of the daemon's: the monitor answers none, and the B_NO_REPLY that the kit sends for
// it once the monitor has handled and deleted it tells the daemon the event is done. A
// monitor with kMaxEventsPendingPerMonitor events not done is dropped; so is one that goes
// away.
constexpr uint32 kMonitorSubscribe = 'kvms';
constexpr uint32 kMonitorHello = 'kvmh';
constexpr uint32 kMonitorEvent = 'kvme';
constexpr uint32 kMonitorEnd = 'kvmx';

// Events a monitor may leave not done before it is dropped: what the daemon holds for it.
constexpr size_t kMaxEventsPendingPerMonitor = 4096;

// A subscription with kMonitorBodiesField (bool) true asks for the contents as well: its events
// carry the client's request in kEventRequestField and the answer in kEventAnswerField, each
// with its flattened size in kEventRequestSizeField / kEventAnswerSizeField; one larger than
// kMaxMonitorBodyBytes is told by its size alone. Only such monitors get contents, and while
// none watches the daemon keeps no copy of a request. What their events not done hold together
// is bounded too: past kMaxBodyBytesPendingPerMonitor the monitor is dropped (well before
// its connection's own cap on unwritten output, so that it is told why in these words).
constexpr const char* kMonitorBodiesField = "bodies";
constexpr size_t kMaxMonitorBodyBytes = 1024u * 1024u;
constexpr size_t kMaxBodyBytesPendingPerMonitor = 32u * 1024u * 1024u;

// Hello: the daemon's team (int32) and node (string), in kEventTeamField and kEventNodeField.
// End: why, in kEventStatusField (kStoppingStatus when the daemon stops, kBusyStatus for a
// monitor that fell behind) and kEventReasonField.
// Event fields:
constexpr const char* kEventTimeField = "time";           // int64: arrival, µs since the epoch
constexpr const char* kEventTeamField = "team";           // int32: the client's team, -1 unknown
constexpr const char* kEventNodeField = "node";           // string: "ServerNode" as sent
constexpr const char* kEventSignatureField = "signature"; // string: "ServerSignature" as sent
constexpr const char* kEventWhatField = "what";           // int32: the request's command code
constexpr const char* kEventReplyField = "reply";         // int32: the code of what was answered
constexpr const char* kEventStatusField = "status";       // int32: B_OK when the server answered
constexpr const char* kEventReasonField = "reason";       // string: why not, when it did not
constexpr const char* kEventElapsedField = "elapsed";     // int64: µs from arrival to answer
constexpr const char* kEventFromNodeField = "from";       // string: the node a request came from, when
                                                          // another node's daemon passed it on
constexpr const char* kEventRequestField = "request";           // message: the client's request
constexpr const char* kEventAnswerField = "answer";             // message: what was answered
constexpr const char* kEventRequestSizeField = "request_size";  // int64: its flattened size
constexpr const char* kEventAnswerSizeField = "answer_size";    // int64: its flattened size

// --- Other nodes. Each daemon that joins a NATS system answers for its own node there; a
// request for another node goes to that node's daemon, which delivers it as it delivers its
// own clients' requests. Each way such a request can fail has its own status:
constexpr status_t kBadNodeNameStatus = B_BAD_DATA;        // "ServerNode" cannot name a node
constexpr status_t kNoNodeDaemonStatus = B_BAD_TEAM_ID;    // no daemon answers for that node
constexpr status_t kNodeGoneStatus = B_BUSTED_PIPE;        // no word from its daemon mid-request
constexpr status_t kNatsDownStatus = B_IO_ERROR;           // this daemon has no NATS connection now
constexpr status_t kTooLargeStatus = B_UNSUPPORTED;        // over the NATS server's payload limit
constexpr status_t kBadNodeAnswerStatus = B_NOT_A_MESSAGE; // the other daemon's answer is unreadable
constexpr status_t kNodeRefusedStatus = B_PERMISSION_DENIED; // NATS lets this daemon send nothing there

// The longest node name that may travel to another node.
constexpr size_t kMaxNodeNameLength = 255;

// `kivel nodes`: kNodesRequest, optionally with kNodesWindowField (int64, µs: how long to
// collect answers), is answered with kNodesReply holding one kNodeDaemonField message per
// daemon that answered, this one included, and kNodesLinkedField (bool: whether this daemon
// joins a NATS system at all).
constexpr uint32 kNodesRequest = 'kvnq';
constexpr uint32 kNodesReply = 'kvnl';
constexpr const char* kNodesWindowField = "window";
constexpr const char* kNodesLinkedField = "linked";
constexpr const char* kNodeDaemonField = "daemon";
// Each daemon's message:
constexpr const char* kNodeNameField = "node";       // string: the node it answers for
constexpr const char* kNodeVersionField = "version"; // string: the daemon's version
constexpr const char* kNodeStartedField = "started"; // int64: its start, µs since the epoch
constexpr const char* kNodeAppsField = "apps";       // int32: applications in its roster
constexpr const char* kNodeTeamField = "team";       // int32: the daemon's own team
constexpr const char* kNodeSignaturesField = "signatures"; // string, one each: the signatures
                                                           // in its roster, once each
constexpr const char* kNodeLaunchableField = "launchable"; // string, one each: the signatures
                                                           // it can start (--launch)

// `kivel roster --node NAME`: kRosterRequest with kRosterNodeField (string) is answered with
// kRosterReply, the applications running on that node under every daemon of it that answered
// within kRosterWindowField (int64, µs), each daemon's oldest first, in six arrays of one value
// per application (kRosterTeamField int32, kRosterSignatureField string, kRosterFlagsField
// int32, kRosterPathField string, kRosterNodeField string: the node as its daemon names it,
// kRosterDaemonTeamField int32: the team of the daemon it runs under); or with the error
// reply. With kRosterAllField (bool) true instead of a node, every node's. kReasonField, when
// there, says why daemons may be missing (this daemon joins no NATS system, NATS is away).
// A daemon's roster as it answers another daemon carries that daemon (kRosterDaemonField, a
// message as kivel nodes lists it).
constexpr uint32 kRosterRequest = 'kvrr';
constexpr uint32 kRosterReply = 'kvrl';
constexpr const char* kRosterNodeField = "node";
constexpr const char* kRosterAllField = "all";
constexpr const char* kRosterWindowField = "window";
constexpr const char* kRosterTeamField = "team";
constexpr const char* kRosterSignatureField = "signature";
constexpr const char* kRosterFlagsField = "flags";
constexpr const char* kRosterPathField = "path";
constexpr const char* kRosterDaemonTeamField = "daemon_team";
constexpr const char* kRosterDaemonField = "daemon";

// `kivel stats`: kStatsRequest, with kStatsNodeField (string; this node when absent) and
// optionally kStatsGlobField (string: a shell pattern the signatures match, case aside), is
// answered with kStatsReply or the error reply. The reply names the daemon that counted
// (kStatsDaemonField), its start (kStatsStartedField, µs since the epoch) and whether it counts
// at all (kStatsEnabledField), with one kStatsRowField message per (node, signature, code)
// since the start; the last one, with kStatsOverflowField, holds every key past the cap.
constexpr uint32 kStatsRequest = 'kvsq';
constexpr uint32 kStatsReply = 'kvsl';
constexpr const char* kStatsNodeField = "node";
constexpr const char* kStatsGlobField = "glob";
constexpr const char* kStatsDaemonField = "daemon";
constexpr const char* kStatsStartedField = "started";
constexpr const char* kStatsEnabledField = "enabled";
constexpr const char* kStatsRowField = "row";
// Each row: kStatsNodeField, and
constexpr const char* kStatsSignatureField = "signature"; // string
constexpr const char* kStatsCodeField = "code";           // int32: the request's command code
constexpr const char* kStatsOverflowField = "overflow";   // bool: the row past the cap
// int64 each:
constexpr const char* kStatsRequestsField = "requests";
constexpr const char* kStatsAnswersField = "answers"; // the servers' answers passed on
constexpr const char* kStatsNotUnderstoodField = "not_understood"; // of them B_MESSAGE_NOT_UNDERSTOOD
constexpr const char* kStatsInFlightField = "in_flight";
constexpr const char* kStatsBytesInField = "bytes_in";   // the requests, flattened
constexpr const char* kStatsBytesOutField = "bytes_out"; // the answers and error replies
constexpr const char* kStatsErrorStatusField = "error_status"; // int32, one per status met,
constexpr const char* kStatsErrorCountField = "error_count";   // with as many error replies
// The round trips of the finished requests, in µs: how many, the least, quantiles, the
// largest, their sum; and the histogram's buckets that hold any, each [low, high) with a count.
constexpr const char* kStatsFinishedField = "finished";
constexpr const char* kStatsMinField = "min";
constexpr const char* kStatsP50Field = "p50";
constexpr const char* kStatsP90Field = "p90";
constexpr const char* kStatsP99Field = "p99";
constexpr const char* kStatsMaxField = "max";
constexpr const char* kStatsSumField = "sum";
constexpr const char* kStatsBucketLowField = "bucket_low";
constexpr const char* kStatsBucketHighField = "bucket_high";
constexpr const char* kStatsBucketCountField = "bucket_count";

// A command or type code for people: 'FACT' when its four bytes are printable, else 0x1234abcd.
inline std::string CodeText(uint32 code)
{
    return platform::FourCCText(code);
}

} // namespace kivel::relay

#endif
