#include "loop/ReplyRoute.h"

#include "ConnectionPool.h"
#include "loop/AnswerReader.h"
#include "message/MessageData.h"
#include "message/MessageFormat.h"
#include "WaitPolicy.h"
#include "roster/ProcessIdentity.h"

namespace kivel::platform {

namespace {

class RemoteRoute final : public ReplyRoute {
public:
    RemoteRoute(std::shared_ptr<Connection> connection, const FrameHeader& received)
        : ReplyRoute(received.replyMode),
          fConnection(std::move(connection)),
          fSerial(received.serial),
          fReplyPort(received.replyPort),
          fReplyToken(received.replyToken)
    {
    }

    ~RemoteRoute() override
    {
        // A pooled connection lent to this route (its peer wanted an answer to its reply)
        // goes back to the pool when the route is done.
        if (fConnection->Usage() == Connection::Use::kPooled && Mode() == ReplyMode::kWaiting)
            ReleasePooledConnection(std::move(fConnection));
    }

    bool Remote() const override { return true; }

    status_t Deliver(const BMessage& reply, const ReplyTarget& answersTo, BMessage* replyToReply,
                     bigtime_t sendTimeout, bigtime_t replyTimeout) override
    {
        FrameHeader header;
        header.kind = FrameKind::kReply;
        header.targetPort = fReplyPort;
        header.targetToken = fReplyToken;
        header.serial = NextSerial();
        header.inReplyTo = fSerial;
        if (replyToReply) {
            header.replyMode = ReplyMode::kWaiting;
        } else {
            header.replyMode = answersTo.mode;
            header.replyPort = answersTo.port;
            header.replyToken = answersTo.token;
        }
        ThreadFrameParts frame;
        AppendFrame(header, reply, *frame);

        // On a looper's connection the answer is read by that looper, which must know of the
        // waiter before the answer can come.
        bool pooled = fConnection->Usage() == Connection::Use::kPooled;
        std::shared_ptr<ReplyWaiter> waiter;
        std::shared_ptr<AnswerReader> reader;
        if (replyToReply && !pooled) {
            reader = AnswerReader::Of(*fConnection);
            if (!reader)
                return B_BAD_PORT_ID; // its looper is gone, and nobody reads it any more
            waiter = std::make_shared<ReplyWaiter>();
            if (status_t status = reader->ExpectReply(fConnection, header.serial, waiter); status != B_OK)
                return status;
        }
        status_t sent = fConnection->Send(*frame, sys::DeadlineAfter(sendTimeout));
        frame->Clear(); // what it shared goes now, not when this thread next sends
        if (status_t status = sent; status != B_OK) {
            if (reader)
                reader->ForgetReply(fConnection.get(), header.serial);
            return status;
        }
        if (!replyToReply)
            return B_OK;

        bigtime_t deadline = sys::DeadlineAfter(replyTimeout);
        if (pooled) {
            bool keep;
            return AwaitReplyOnPooled(fConnection, header.serial, deadline, replyToReply, &keep);
        }
        return reader->AwaitReply(fConnection, header.serial, *waiter, deadline, replyToReply);
    }

private:
    std::shared_ptr<Connection> fConnection;
    uint64 fSerial;
    port_id fReplyPort;
    int32 fReplyToken;
};

// A pooled connection is read by the thread that waits on it and by nobody else: each turn
// takes the frames that came, parses the answer straight into the caller's reply and drops the
// rest (late answers to requests that were given up), or waits for more. Nobody else ever sees
// the wait, so it needs no waiter: no lock, no condition, no message made to be moved across.
class PooledWait {
public:
    PooledWait(const std::shared_ptr<Connection>& connection, uint64 serial, BMessage* into)
        : fConnection(connection),
          fSerial(serial),
          fInto(into),
          fSpin(connection->AnswerSpin(WaitPolicy::ReplyPollWindow())),
          fStart(system_time()),
          fSpinEnd(fStart + WaitPolicy::ReplyPoll(fSpin))
    {
    }

    // B_OK once answered (`answered` set) or to go on; otherwise why no answer can come.
    status_t Turn(bigtime_t deadline)
    {
        FrameHeader header;
        const char* data;
        size_t size;
        status_t frameError = B_OK;
        while (fConnection->NextFrame(&header, &data, &size, &frameError)) {
            if (header.kind != FrameKind::kReply || header.inReplyTo != fSerial)
                continue;
            if (status_t status = Take(header, data, size); status != B_OK)
                return Broken(status);
            // A reply that wants an answer keeps the connection (its route gives it back).
            keep = header.replyMode != ReplyMode::kWaiting;
            fSpin.Ended(system_time() - fStart);
            answered = true;
            return B_OK;
        }
        if (frameError != B_OK)
            return Broken(frameError);
        if (fEnded)
            return Broken(B_BAD_PORT_ID);
        // First the spin, reading as it polls: what it brings is taken in the next turn.
        bigtime_t now = system_time();
        if (now < fSpinEnd && (deadline == B_INFINITE_TIMEOUT || now < deadline)) {
            bool received;
            bigtime_t spin = std::min(fSpinEnd, deadline) - now;
            fEnded = fConnection->SpinRead(spin, &received) != B_OK;
            if (received || fEnded)
                return B_OK;
        }
        if (status_t status = fConnection->WaitReadable(deadline, 0); status != B_OK)
            return status;
        fEnded = fConnection->ReadAvailable() != B_OK;
        return B_OK;
    }

    bool answered = false;
    bool keep = false;

private:
    // The answer replaces what the reply held, delivery state and all. A reply that was itself
    // an answer still owed one is let go whole once the new answer is in, and so answers
    // B_NO_REPLY as it would had it been deleted; a malformed answer leaves the reply as it was.
    status_t Take(const FrameHeader& header, const char* data, size_t size)
    {
        std::unique_ptr<BMessage> displaced;
        MessageData& into = MessageAccess::Data(*fInto);
        if (into.route) {
            displaced = std::make_unique<BMessage>(fInto->what);
            std::swap(MessageAccess::Data(*displaced), into);
        }
        if (status_t status = ReceiveMessage(fConnection, header, data, size, fInto); status != B_OK) {
            if (displaced) {
                fInto->what = displaced->what;
                std::swap(MessageAccess::Data(*displaced), into);
            }
            return status;
        }
        into.lent.reset(); // what the earlier content lent out went with it
        return B_OK;
    }

    status_t Broken(status_t why)
    {
        fConnection->MarkBroken();
        return why;
    }

    const std::shared_ptr<Connection>& fConnection;
    uint64 fSerial;
    BMessage* fInto;
    AdaptiveSpin& fSpin;
    bigtime_t fStart;
    bigtime_t fSpinEnd;
    bool fEnded = false;
};

} // namespace

std::shared_ptr<ReplyRoute> MakeRemoteRoute(const std::shared_ptr<Connection>& connection,
                                            const FrameHeader& received)
{
    return std::make_shared<RemoteRoute>(connection, received);
}

status_t ReceiveMessage(const std::shared_ptr<Connection>& connection, const FrameHeader& header,
                        const char* message, size_t size, BMessage* into)
{
    // Checked before the bytes are kept: a malformed frame costs no copy.
    if (status_t status = ValidateFlattened(message, size, 1); status != B_OK)
        return status;
    SharedBytes kept = connection->KeepTakenMessage(message, size);
    AdoptFlattened(kept, kept.get(), size, *into);
    MessageData& data = MessageAccess::Data(*into);
    data.delivered = true;
    data.isReply = header.kind == FrameKind::kReply;
    data.replied = false;
    data.sourceRemote = true;
    data.senderTeam = connection->PeerTeam(); // from the socket, never from the frame
    data.senderInstance = connection->PeerInstance();
    data.replyPort = header.replyPort;
    data.replyToken = header.replyToken;
    data.previous.reset();
    // On a pooled connection only a sender that waits there can be answered: nobody reads it
    // for anything else, and its lease is the waiting reply's alone.
    bool answerable = header.replyMode != ReplyMode::kNone
                      && (connection->Usage() == Connection::Use::kLooper || header.replyMode == ReplyMode::kWaiting);
    data.route = answerable ? MakeRemoteRoute(connection, header) : nullptr;
    return B_OK;
}

void MarkDeliveredLocally(BMessage* message, std::shared_ptr<ReplyRoute> route, bool isReply,
                          port_id replyPort, int32 replyToken)
{
    MessageData& data = MessageAccess::Data(*message);
    data.delivered = true;
    data.isReply = isReply;
    data.replied = false;
    data.sourceRemote = false;
    data.senderTeam = ProcessTeam();
    data.senderInstance = ProcessInstance();
    data.replyPort = replyPort;
    data.replyToken = replyToken;
    data.route = std::move(route);
}

status_t AwaitReplyOnPooled(const std::shared_ptr<Connection>& connection, uint64 serial,
                            bigtime_t deadline, BMessage* reply, bool* keepConnection)
{
    PooledWait wait(connection, serial, reply);
    status_t status;
    do
        status = wait.Turn(deadline);
    while (status == B_OK && !wait.answered);
    // The answer is parsed out: its buffer, if it was a large frame, is not kept while the
    // connection waits idle in the pool, or with the answer's route for an answer to it.
    connection->ReleaseTakenFrame();
    *keepConnection = status == B_OK && wait.keep;
    return status;
}

} // namespace kivel::platform
