// The reader of a looper's connection as a thread that waits there for an answer sees it: a
// looper's core (LooperCore.h), which reads the connection in its loop and so must know of the
// waiter before the answer can come. A route that waits for the answer to its reply reaches its
// connection's reader through this, not through the looper, so that the routes lie below the
// loop that makes them.
#ifndef KIVEL_PLATFORM_APP_ANSWER_READER_H
#define KIVEL_PLATFORM_APP_ANSWER_READER_H

#include <memory>

#include "Connection.h"
#include "loop/ReplyWaiter.h"

namespace kivel::platform {

class AnswerReader : public ConnectionReader {
public:
    // ExpectReply before the request `serial` goes out on `connection`, then AwaitReply, from
    // any thread; ForgetReply when the send failed. AwaitReply forgets the request itself when
    // no answer came.
    virtual status_t ExpectReply(const std::shared_ptr<Connection>& connection, uint64 serial,
                                 std::shared_ptr<ReplyWaiter> waiter) = 0;
    virtual void ForgetReply(Connection* connection, uint64 serial) = 0;
    virtual status_t AwaitReply(const std::shared_ptr<Connection>& connection, uint64 serial,
                                ReplyWaiter& waiter, bigtime_t deadline, BMessage* into) = 0;

    // The reader of a looper's connection (Connection::Use::kLooper): every one is an
    // AnswerReader. Null once it is gone.
    static std::shared_ptr<AnswerReader> Of(const Connection& connection)
    {
        return std::static_pointer_cast<AnswerReader>(connection.Owner());
    }

protected:
    ~AnswerReader() = default;
};

} // namespace kivel::platform

#endif
