#include "RelayRequest.h"

#include "Envelope.h"
#include "Forwarder.h"

namespace kivel::relay {

RelayRequest::RelayRequest(Forwarder& forwarder, BMessage* envelope, std::unique_ptr<AnswerRoute> route)
    : BHandler("relay request"), fForwarder(forwarder), fEnvelope(envelope), fRoute(std::move(route))
{
    fInfo.arrival = system_time();
    fInfo.arrivalWall = WallClockMicros();
    fInfo.client = fEnvelope->ReturnAddress().Team();
}

void RelayRequest::MessageReceived(BMessage* message)
{
    // Only answers are ours; anything else aimed at this handler is nobody's business.
    if (!message->IsReply() || !fForwarded) {
        RefuseNonEnvelope(message);
        return;
    }
    fForwarder.Answered(this, message); // deletes this
}

void RelayRequest::Answer(BMessage* reply)
{
    if (fRoute)
        fRoute->Answer(reply);
    else
        (void)fEnvelope->SendReply(reply);
}

void RelayRequest::Sent()
{
    fRequest = BMessage();
    fForwarded = true;
}

void RelayRequest::SentToNode(uint64 token)
{
    fRequest = BMessage();
    fNodeToken = token;
}

} // namespace kivel::relay
