#include "RelayFailure.h"

#include "RelayProtocol.h"

namespace kivel::relay {

RelayFailure StoppingFailure()
{
    return {kStoppingStatus, "the relay daemon stops"};
}

RelayFailure StoppingFailure(const std::string& node)
{
    return {kStoppingStatus, "the relay daemon of node \"" + node + "\" stops"};
}

RelayFailure OverNatsPayload(const std::string& what, size_t bytes, int64 limit)
{
    return {kTooLargeStatus, what + " is " + std::to_string(bytes) + " bytes, over the NATS server's payload limit of "
                                 + std::to_string(limit) + " bytes (max_payload)"};
}

BMessage MakeErrorReply(const RelayFailure& failure)
{
    BMessage reply(kErrorReply);
    reply.AddInt32(kStatusField, failure.status);
    reply.AddString(kReasonField, failure.reason.c_str());
    return reply;
}

BMessage MakeUndeliveredReply(const RelayFailure& failure)
{
    BMessage reply = MakeErrorReply(failure);
    reply.AddBool(kMayHaveRunField, false);
    return reply;
}

bool CertainlyNotDelivered(const BMessage& errorReply)
{
    bool mayHaveRun = true;
    return errorReply.what == kErrorReply && errorReply.FindBool(kMayHaveRunField, &mayHaveRun) == B_OK
           && !mayHaveRun;
}

} // namespace kivel::relay
