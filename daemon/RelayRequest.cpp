#include "RelayRequest.h"

#include "Forwarder.h"

namespace kivel::relay {

RelayRequest::RelayRequest(Forwarder& forwarder, BMessage* envelope)
    : BHandler("relay request"), fForwarder(forwarder), fEnvelope(envelope)
{
    fInfo.arrival = system_time();
    fInfo.arrivalWall = WallClockMicros();
    fInfo.client = fEnvelope->ReturnAddress().Team();
}

RelayRequest::~RelayRequest()
{
    fForwarder.NoteEnded();
}

void RelayRequest::MessageReceived(BMessage* message)
{
    // Only answers are ours; anything else aimed at this handler is nobody's business.
    if (!message->IsReply() || !forwarded) {
        BHandler::MessageReceived(message);
        return;
    }
    fForwarder.Answered(this, message); // deletes this
}

void RelayRequest::Answer(BMessage* reply)
{
    (void)fEnvelope->SendReply(reply);
}

} // namespace kivel::relay
