// libkivel: reach a named service without knowing where it runs.
//
// OpenService finds the service's description file on the boot volume and hands back a
// KIVEL_Messenger aimed at the relay daemon (kiveld). Every request sent through it travels
// inside a request envelope ('kvrq') that names the server's node and signature; the daemon
// delivers the request there and carries the answer back.
#ifndef KIVEL_H
#define KIVEL_H

#include <Message.h>
#include <Messenger.h>

class BHandler;

// The relay messenger. Its base is aimed at the relay daemon; it owns copies of the server's
// node and signature, made at construction and never changed, so any number of threads may
// send through one at once. Delete it through its own type: the base has no virtual
// destructor, and deleting through a BMessenger pointer would leak the two strings. A send
// through a BMessenger reference reaches the daemon without an envelope.
class KIVEL_Messenger : public BMessenger {
public:
    // Copies all three arguments; the caller may free or reuse them at once. The strings must
    // not be null.
    KIVEL_Messenger(const BMessenger& daemon, const char* serverNode, const char* serverSignature);
    ~KIVEL_Messenger();

    KIVEL_Messenger(const KIVEL_Messenger&) = delete;
    KIVEL_Messenger& operator=(const KIVEL_Messenger&) = delete;

    // Each send wraps the request (a new message with `command`, or a copy of `message`) in
    // an envelope and passes it to the daemon with the platform's send of the same shape; the
    // status that send returns is returned unchanged. The caller keeps its request, its reply
    // message and its reply handler. The forms with a reply message return once the answer is
    // in it (the server's fields at its top level) or the send failed.
    status_t SendMessage(uint32 command, BHandler* replyHandler) const;
    status_t SendMessage(uint32 command, BMessage* reply) const;
    status_t SendMessage(BMessage* message, BMessage* reply, bigtime_t sendTimeout,
                         bigtime_t replyTimeout) const;
    status_t SendMessage(BMessage* message, BHandler* replyHandler, bigtime_t timeout) const;

private:
    char* server_node;
    char* server_signature;
};

// Finds the service `service_name` in the group `group_name` and returns a new relay
// messenger for it, which the caller owns and deletes; or null, after telling the user why in
// an alert. The request code from the description file goes into *what_out, which is left as
// it was when the file's type identifier cannot be read.
KIVEL_Messenger* OpenService(const char* group_name, const char* service_name, int32* what_out);

#endif
