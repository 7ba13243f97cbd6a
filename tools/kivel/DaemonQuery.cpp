/*
 * Asks the relay daemon one question and turns a missing daemon, a failed send or an error reply
 * into a sentence for the user.
 */
#include "DaemonQuery.h"

#include <Messenger.h>

#include "RelayProtocol.h"

namespace kivel::tool {

bool AskDaemon(BMessage* request, BMessage* reply, bigtime_t timeout, std::string* problem, bool* unavailable)
{
    if (unavailable != nullptr)
        *unavailable = true;
    status_t found;
    BMessenger daemon(relay::kDaemonSignature, -1, &found);
    if (found != B_OK) {
        *problem = std::string("the relay daemon (") + relay::kDaemonSignature + ") is not running";
        return false;
    }
    if (status_t status = daemon.SendMessage(request, reply, B_INFINITE_TIMEOUT, timeout); status != B_OK) {
        *problem = std::string("the relay daemon did not answer: ") + status_text(status);
        return false;
    }
    // A reply of either kind shows that the daemon is there, so this is cleared before the reply
    // is examined.
    if (unavailable != nullptr)
        *unavailable = false;
    if (reply->what == relay::kErrorReply) {
        // Stays empty if the error reply carries no reason.
        const char* reason = "";
        reply->FindString(relay::kReasonField, &reason);
        *problem = reason;
        return false;
    }
    return true;
}

} // namespace kivel::tool
