/*
 * Copies a failure's status and reason into the two fields of a newly made error reply.
 */
#include "RelayFailure.h"

#include "RelayProtocol.h"

namespace kivel::relay {

BMessage MakeErrorReply(const RelayFailure& failure)
{
    BMessage reply(kErrorReply);
    reply.AddInt32(kStatusField, failure.status);
    reply.AddString(kReasonField, failure.reason.c_str());
    return reply;
}

} // namespace kivel::relay
