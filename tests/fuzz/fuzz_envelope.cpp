// libFuzzer harness for what the relay daemon reads out of a message from outside: a request
// envelope, from a client or over NATS from another node's daemon, and a heartbeat.
//
// Beyond "no crash, no over-read": an envelope is read when, and only when, its three fields
// are there with their types, each as the message holds it; a refused one says why with the
// malformed-envelope status; a heartbeat names exactly the tokens it holds, with a period in
// its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <Message.h>

#include "Envelope.h"
#include "NodeName.h"
#include "NodeWire.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::relay;
using namespace kivel::relay::nodes;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckEnvelope(const BMessage& envelope)
{
    const char* node = nullptr;
    const char* signature = nullptr;
    BMessage client;
    bool whole = envelope.FindString(kServerNodeField, &node) == B_OK
                 && envelope.FindString(kServerSignatureField, &signature) == B_OK
                 && envelope.FindMessage(kClientMessageField, &client) == B_OK;

    EnvelopeContent content;
    BMessage request('none');
    RelayFailure failure;
    bool read = ReadEnvelope(envelope, &content, &request, &failure);
    Check(read == whole);
    if (!read) {
        Check(failure.status == kMalformedEnvelopeStatus && failure.reason.rfind("the envelope", 0) == 0);
    } else {
        Check(failure.status == B_OK && failure.reason.empty());
        Check(content.node == node && content.signature == signature);
        Check(Flattened(request) == Flattened(client));
    }
    // What the forwarder does next with the node it names.
    if (content.node != nullptr) {
        std::string name = content.node;
        std::string problem;
        if (CheckNodeName(name, &problem))
            Check(!IsNodeLaneSubject(NodeSubject(CanonicalNodeName(name))));
        QuotedNodeName(name);
        IsThisNode("b", content.node);
    }
}

void CheckHeartbeat(const BMessage& message)
{
    constexpr bigtime_t kOwnPeriod = 1000000;
    std::vector<WireToken> tokens;
    bigtime_t period = -1;
    if (!ReadHeartbeat(message, kOwnPeriod, &tokens, &period)) {
        Check(message.what != kHeartbeat && tokens.empty());
        return;
    }
    Check(period >= kOwnPeriod && period <= kLongestHeartbeatPeriod);
    // Every token is one 16-byte item of the field, in order, and each such item is a token.
    int32 count = 0;
    type_code type;
    if (message.GetInfo(kHeartbeatOpenField, &type, &count) != B_OK || type != B_RAW_TYPE)
        count = 0;
    size_t next = 0;
    for (int32 i = 0; i < count; ++i) {
        const void* item = nullptr;
        ssize_t itemSize = 0;
        Check(message.FindData(kHeartbeatOpenField, B_RAW_TYPE, i, &item, &itemSize) == B_OK);
        if (itemSize != 16)
            continue;
        Check(next < tokens.size());
        BMessage again(kHeartbeat);
        AddHeartbeatToken(&again, tokens[next++]);
        const void* written = nullptr;
        ssize_t writtenSize = 0;
        Check(again.FindData(kHeartbeatOpenField, B_RAW_TYPE, 0, &written, &writtenSize) == B_OK);
        Check(writtenSize == 16 && std::memcmp(written, item, 16) == 0);
    }
    Check(next == tokens.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BMessage message;
    if (!Unflattened(data, size, &message))
        return 0;
    CheckEnvelope(message);
    // The same bytes as a heartbeat, whatever their code says.
    CheckHeartbeat(message);
    message.what = kHeartbeat;
    CheckHeartbeat(message);
    return 0;
}
