/*
 * Words the failures the daemon itself reports, packs a failure into the reply its client gets,
 * and reads such a reply back to tell whether its request can be sent elsewhere or again.
 */
#include "RelayFailure.h"

#include "RelayProtocol.h"

namespace kivel::relay {

RelayFailure StoppingFailure()
{
    return {kStoppingStatus, "the relay daemon stops", kUndelivered};
}

RelayFailure StoppingFailure(const std::string& node)
{
    return {kStoppingStatus, "the relay daemon of node \"" + node + "\" stops", kUndelivered};
}

RelayFailure OverNatsPayload(const std::string& what, size_t bytes, int64 limit, bool mayHaveRun)
{
    return {kTooLargeStatus,
            what + " is " + std::to_string(bytes) + " bytes, over the NATS server's payload limit of "
                + std::to_string(limit) + " bytes (max_payload)",
            mayHaveRun};
}

BMessage MakeErrorReply(const RelayFailure& failure)
{
    BMessage reply(kErrorReply);
    reply.AddInt32(kStatusField, failure.status);
    reply.AddString(kReasonField, failure.reason.c_str());
    reply.AddBool(kMayHaveRunField, failure.mayHaveRun);
    return reply;
}

bool CertainlyNotDelivered(const BMessage& errorReply)
{
    // The lookup's status counts as much as the value: a reply without the field fails the B_OK
    // test, so silence is taken as possibly run.
    bool mayHaveRun = true;
    return errorReply.what == kErrorReply && errorReply.FindBool(kMayHaveRunField, &mayHaveRun) == B_OK
           && !mayHaveRun;
}

} // namespace kivel::relay
