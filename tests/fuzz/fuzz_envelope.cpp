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
    std::vector<uint64> tokens;
    bigtime_t period = -1;
    if (!ReadHeartbeat(message, kOwnPeriod, &tokens, &period)) {
        Check(message.what != kHeartbeat && tokens.empty());
        return;
    }
    Check(period >= kOwnPeriod && period <= kLongestHeartbeatPeriod);
    int32 count = 0;
    type_code type;
    if (message.GetInfo(kHeartbeatOpenField, &type, &count) != B_OK || type != B_INT64_TYPE)
        count = 0;
    Check(tokens.size() == size_t(count));
    for (int32 i = 0; i < count; ++i) {
        int64 token = 0;
        Check(message.FindInt64(kHeartbeatOpenField, i, &token) == B_OK && tokens[size_t(i)] == static_cast<uint64>(token));
    }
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
