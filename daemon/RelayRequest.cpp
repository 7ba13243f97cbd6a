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
        // Never waits for room: a client that reads nothing must not hold up the thread that
        // answers (another node's answers may come on a NATS thread), and on the loop's own
        // thread a full queue fails at once all the same.
        (void)fEnvelope->SendReply(reply, static_cast<BHandler*>(nullptr), 0);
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
