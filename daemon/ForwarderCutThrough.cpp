// The forwarder's road for the common request: an envelope for a server of this node that runs
// and is known, which nobody watches. The loop offers the forwarder each frame before it
// becomes a message (platform/app/loop/FrameTap.h); an envelope taken there goes to the server
// as the bytes of its "ClientMessage" field, and the server's answer back to the client as the
// bytes it came in, with no message built, no handler added and no system call of its own.
// What this road cannot do exactly as the other does (a monitor, the verbose log, a server
// not found yet or being started, a full budget, anything unusual in the envelope) it leaves
// to the other, which then reads the frame as a message: every error reply is made there.
#include "Forwarder.h"

#include <cstring>

#include "Envelope.h"
#include "NodeName.h"
#include "RelayProtocol.h"
#include "Signature.h"
#include "loop/HandlerTables.h"
#include "loop/LooperCore.h"
#include "loop/ReplyRoute.h"
#include "message/MessageFormat.h"
#include "message/MessageFrame.h"
#include "message/MessengerAddress.h"

namespace kivel::relay {

using platform::Connection;
using platform::FrameHeader;
using platform::FrameKind;
using platform::ReplyMode;

namespace {

// The serials requests relayed frame to frame go to servers under: this bit, a generation and
// the slot. The kit's own serials count up from 1 and never reach it, so an answer to one of
// these is known from its serial alone.
constexpr uint64 kCutSerialBit = 1ull << 63;
constexpr unsigned kCutSlotBits = 24;
constexpr uint64 kCutSlotMask = (1ull << kCutSlotBits) - 1;

// The command code of the checked flattened message `message` (magic, version, what).
uint32 WhatOf(const char* message)
{
    uint32 what;
    std::memcpy(&what, message + 5, sizeof what);
    return what;
}

// A string field's first value, NUL-terminated in the checked bytes; null when it is missing
// or not a string.
const char* FlatString(const char* message, size_t size, const char* name)
{
    platform::FlatItem item;
    if (platform::FindFlatItem(message, size, name, B_STRING_TYPE, 0, &item) != B_OK || item.size == 0)
        return nullptr;
    return item.data;
}

// Whether a frame's message of `size` bytes was read into a buffer of its own, which the frame
// to the other side then refers to rather than copy: what the ring does not take at once would
// be copied into the queue, and such a frame may be many times the ring.
bool InOwnBuffer(size_t size)
{
    return platform::kFrameLengthSize + platform::kFrameHeaderSize + size > platform::FrameReader::kReadChunk;
}

} // namespace

bool Forwarder::TakeFrame(const std::shared_ptr<Connection>& from, const FrameHeader& header, const char* message,
                          size_t size)
{
    if (header.kind == FrameKind::kReply)
        return (header.inReplyTo & kCutSerialBit) != 0 && CutAnswer(from, header, message, size);
    return CutEnvelope(from, header, message, size);
}

bool Forwarder::CutEnvelope(const std::shared_ptr<Connection>& from, const FrameHeader& header, const char* message,
                            size_t size)
{
    // A client that wants no answer, a peer that is another node's, anything a report would
    // tell: the other road.
    if (header.replyMode == ReplyMode::kNone || from->Usage() != Connection::Use::kLooper
        || !fContext.reporter->Quiet() || fApplicationPort < 0)
        return false;
    // Checked whole, as the kit checks every message it reads: a malformed one is left to it.
    if (platform::ValidateFlattened(message, size, 1) != B_OK || WhatOf(message) != kEnvelope)
        return false;
    const char* node = FlatString(message, size, kServerNodeField);
    const char* signature = FlatString(message, size, kServerSignatureField);
    platform::FlatItem request;
    if (node == nullptr || signature == nullptr
        || platform::FindFlatItem(message, size, kClientMessageField, B_MESSAGE_TYPE, 0, &request) != B_OK)
        return false;
    // Any node ("*") is this one when the server runs here, as the other road decides: a
    // server known here is one that runs here.
    if ((!IsThisNode(fContext.node, node) && std::strcmp(node, kAnyNode) != 0)
        || platform::SameSignature(signature, kDaemonSignature))
        return false;
    auto entry = fServers.find(std::string_view(signature));
    if (entry == fServers.end())
        return false;
    ServerState& server = entry->second;
    if (!server.known || server.launching || !server.waiting.empty() || server.messenger.Team() == from->PeerTeam())
        return false;
    platform::MessengerAddress address = platform::MessengerAddress::Of(server.messenger);
    if (server.connection && server.connection->Broken())
        server.connection.reset();
    if (!server.connection) {
        platform::LooperCore* core = platform::LooperCore::Of(*fLooper);
        if (core == nullptr || core->ConnectionTo(address.team, address.instance, 0, &server.connection) != B_OK) {
            server.connection.reset();
            return false;
        }
    }
    std::string refusal;
    RequestBudget::Charge charge = fContext.budget->Take(server.usage, request.size, &refusal);
    if (!charge)
        return false; // the busy error reply is the other road's

    uint32 slot;
    if (!fFreeCut.empty()) {
        slot = fFreeCut.back();
        fFreeCut.pop_back();
    } else if (fCut.size() <= kCutSlotMask) {
        slot = static_cast<uint32>(fCut.size());
        fCut.emplace_back();
    } else {
        return false;
    }
    CutThrough& cut = fCut[slot];
    uint64 generation = ++fCutGeneration & (kCutSerialBit - 1) >> kCutSlotBits;
    cut.serial = kCutSerialBit | generation << kCutSlotBits | slot;

    FrameHeader out;
    out.kind = FrameKind::kMessage;
    out.replyMode = ReplyMode::kHandler;
    out.targetPort = address.port;
    out.targetToken = address.token;
    out.replyPort = fLooperPort;
    out.replyToken = platform::HandlerTables::TokenOf(fStrayHandler);
    out.serial = cut.serial;
    platform::ThreadFrameParts frame;
    size_t start = platform::BeginFrame(out, *frame);
    if (InOwnBuffer(size)) {
        platform::SharedBytes kept = from->KeepTakenMessage(message, size);
        frame->AppendShared(kept, kept.get() + (request.data - message), request.size);
    } else {
        frame->AppendBorrowed(request.data, request.size);
    }
    platform::EndFrame(start, *frame);
    // On the loop's own connection a send never waits: a full one refuses at once, and the
    // other road tries again and tells the client why.
    status_t status = server.connection->Send(*frame, B_INFINITE_TIMEOUT);
    frame->Clear();
    if (status != B_OK) {
        cut.serial = 0;
        fFreeCut.push_back(slot);
        server.connection.reset();
        return false;
    }
    cut.client = from;
    cut.server = server.connection;
    cut.envelope = header;
    cut.state = &*entry;
    cut.charge = std::move(charge);
    cut.arrival = system_time();
    cut.arrivalWall = 0;
    cut.clientTeam = from->PeerTeam();
    cut.node.assign(node); // into the slot's own string, which keeps its room from one request to the next
    cut.what = WhatOf(request.data);
    cut.counted = fStats ? fStats->Started(fContext.node, entry->first, cut.what, request.size) : nullptr;
    ++server.open;
    ++fCutOpen;
    return true;
}

bool Forwarder::CutAnswer(const std::shared_ptr<Connection>& from, const FrameHeader& header, const char* message,
                          size_t size)
{
    uint64 slot = header.inReplyTo & kCutSlotMask;
    if (slot >= fCut.size() || fCut[slot].serial != header.inReplyTo || fCut[slot].server.get() != from.get())
        return false; // no answer to a request of ours from that server: the kit's to route
    // An answer that is no message makes the kit drop the server, which answers this request.
    if (platform::ValidateFlattened(message, size, 1) != B_OK)
        return false;
    CutThrough& cut = fCut[slot];
    // An answer that wants an answer of its own gets none from the relay: as a message the
    // other road deletes unanswered, this one answers B_NO_REPLY once it is passed on.
    BMessage owed;
    if (header.replyMode != ReplyMode::kNone
        && platform::ReceiveMessage(from, header, message, size, &owed) != B_OK)
        return false;
    if (WhatOf(message) == B_NO_REPLY) {
        platform::FlatItem lost;
        if (platform::FindFlatItem(message, size, kLostConnectionField, B_INT32_TYPE, 0, &lost) == B_OK) {
            // As a lost connection's notice says: whatever the server means by it, the other
            // road takes it for the server gone.
            CutServerGone(cut);
            return true;
        }
    }
    // The server's own answer, a B_NO_REPLY for a request it dropped included, goes back
    // exactly as it came.
    Outcome outcome;
    outcome.reply = WhatOf(message);
    platform::SharedBytes kept = InOwnBuffer(size) ? from->KeepTakenMessage(message, size) : nullptr;
    FinishCut(cut, outcome, nullptr, message, size, B_INFINITE_TIMEOUT, kept);
    return true;
}

void Forwarder::FinishCut(CutThrough& cut, const Outcome& outcome, const BMessage* reply, const char* message,
                          size_t size, bigtime_t deadline, const platform::SharedBytes& kept)
{
    FrameHeader out;
    out.kind = FrameKind::kReply;
    out.replyMode = ReplyMode::kApplication; // as a reply that names no handler of its own
    out.targetPort = cut.envelope.replyPort;
    out.targetToken = cut.envelope.replyToken;
    out.replyPort = fApplicationPort;
    out.replyToken = platform::kPreferredHandlerToken;
    out.serial = platform::NextSerial();
    out.inReplyTo = cut.envelope.serial;
    size_t answerSize = size;
    {
        platform::ThreadFrameParts frame;
        if (reply != nullptr) {
            platform::AppendFrame(out, *reply, *frame);
            answerSize = frame->Size() - platform::kFrameLengthSize - platform::kFrameHeaderSize;
        } else {
            size_t start = platform::BeginFrame(out, *frame);
            if (kept)
                frame->AppendShared(kept, message, size);
            else
                frame->AppendBorrowed(message, size);
            platform::EndFrame(start, *frame);
        }
        // A client that stopped waiting or went away makes this fail, which costs nothing but
        // the answer.
        (void)cut.client->Send(*frame, deadline);
        frame->Clear();
    }
    if (cut.counted != nullptr)
        fStats->Finished(cut.counted, outcome.status, outcome.reply, answerSize,
                         static_cast<uint64>(system_time() - cut.arrival));
    if (outcome.status != B_OK || !fContext.reporter->Quiet()) {
        RequestInfo info;
        info.arrival = cut.arrival;
        info.arrivalWall = WallClockMicros() - (system_time() - cut.arrival);
        info.client = cut.clientTeam;
        info.node = cut.node;
        info.signature = cut.state->first;
        info.what = cut.what;
        BMessage answer;
        if (reply == nullptr)
            platform::ParseFlattened(message, size, answer);
        fContext.reporter->Finished(info, outcome, reply != nullptr ? reply : &answer);
    }
    ServerState& server = cut.state->second;
    if (server.open > 0)
        --server.open;
    Servers::value_type* state = cut.state;
    uint32 slot = static_cast<uint32>(cut.serial & kCutSlotMask);
    cut.serial = 0;
    cut.client.reset();
    cut.server.reset();
    cut.state = nullptr;
    cut.counted = nullptr;
    cut.charge = RequestBudget::Charge();
    fFreeCut.push_back(slot);
    --fCutOpen;
    if (auto entry = fServers.find(state->first); entry != fServers.end())
        ReleaseIfIdle(entry);
}

void Forwarder::CutServerGone(CutThrough& cut)
{
    ServerState& server = cut.state->second;
    Outcome outcome{kServerGoneStatus, kErrorReply,
                    "the server " + ServerText(cut.state->first, server) + " went away before answering"};
    server.known = false;
    server.connection.reset();
    BMessage error = MakeErrorReply({outcome.status, outcome.reason, true});
    FinishCut(cut, outcome, &error, nullptr, 0, B_INFINITE_TIMEOUT);
}

void Forwarder::ConnectionClosed(Connection* connection)
{
    // Not kept for the next request: its descriptor goes with the last reference.
    for (auto& [signature, server] : fServers) {
        if (server.connection.get() == connection)
            server.connection.reset();
    }
    if (fCutOpen == 0)
        return;
    for (CutThrough& cut : fCut) {
        if (cut.serial == 0 || cut.server.get() != connection)
            continue;
        // Lost, not dropped: the server ended or hung up with the request unanswered; it had
        // it, and may have done what it asked before it went.
        CutServerGone(cut);
    }
}

size_t Forwarder::AnswerAllCut(const RelayFailure& failure)
{
    size_t answered = 0;
    if (fCutOpen == 0)
        return 0;
    BMessage error = MakeErrorReply(failure);
    // Possibly from another thread (the looper locked): a client's full connection refuses at
    // once rather than hold it up.
    for (CutThrough& cut : fCut) {
        if (cut.serial == 0)
            continue;
        FinishCut(cut, {failure.status, kErrorReply, failure.reason}, &error, nullptr, 0, system_time());
        ++answered;
    }
    return answered;
}

void Forwarder::StrayAnswerHandler::MessageReceived(BMessage* message)
{
    RefuseNonEnvelope(message);
}

} // namespace kivel::relay
