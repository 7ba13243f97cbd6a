#include "kivel.h"

#include <cstring>
#include <memory>

namespace {

// The envelope's command code and field names: the relay daemon reads exactly these.
constexpr uint32 kRequestEnvelope = 'kvrq';
constexpr const char* kServerNodeField = "ServerNode";
constexpr const char* kServerSignatureField = "ServerSignature";
constexpr const char* kClientMessageField = "ClientMessage";

char* CopyOf(const char* text)
{
    size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

// The envelope of one send: the server's node, its signature, and a copy of the request, in
// this order and nothing else. The caller deletes it.
BMessage* NewEnvelope(const char* node, const char* signature, const BMessage* request)
{
    BMessage* envelope = new BMessage(kRequestEnvelope);
    envelope->AddString(kServerNodeField, node);
    envelope->AddString(kServerSignatureField, signature);
    envelope->AddMessage(kClientMessageField, request);
    return envelope;
}

} // namespace

KIVEL_Messenger::KIVEL_Messenger(const BMessenger& daemon, const char* serverNode,
                                 const char* serverSignature)
    : BMessenger(daemon), server_node(nullptr), server_signature(nullptr)
{
    // Held until both copies exist, so that a failed allocation leaves nothing behind.
    std::unique_ptr<char[]> node(CopyOf(serverNode));
    std::unique_ptr<char[]> signature(CopyOf(serverSignature));
    server_node = node.release();
    server_signature = signature.release();
}

KIVEL_Messenger::~KIVEL_Messenger()
{
    delete[] server_node;
    delete[] server_signature;
}

// Every form: the envelope is made afresh around a copy of the request, handed to the
// daemon's messenger, and gone before we return.

status_t KIVEL_Messenger::SendMessage(uint32 command, BHandler* replyHandler) const
{
    BMessage* request = new BMessage(command);
    BMessage* envelope = NewEnvelope(server_node, server_signature, request);
    status_t status = BMessenger::SendMessage(envelope, replyHandler, B_INFINITE_TIMEOUT);
    delete request;
    delete envelope;
    return status;
}

status_t KIVEL_Messenger::SendMessage(uint32 command, BMessage* reply) const
{
    BMessage* request = new BMessage(command);
    BMessage* envelope = NewEnvelope(server_node, server_signature, request);
    status_t status = BMessenger::SendMessage(envelope, reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
    delete request;
    delete envelope;
    return status;
}

status_t KIVEL_Messenger::SendMessage(BMessage* message, BMessage* reply, bigtime_t sendTimeout,
                                      bigtime_t replyTimeout) const
{
    BMessage* envelope = NewEnvelope(server_node, server_signature, message);
    status_t status = BMessenger::SendMessage(envelope, reply, sendTimeout, replyTimeout);
    delete envelope;
    return status;
}

status_t KIVEL_Messenger::SendMessage(BMessage* message, BHandler* replyHandler, bigtime_t timeout) const
{
    BMessage* envelope = NewEnvelope(server_node, server_signature, message);
    status_t status = BMessenger::SendMessage(envelope, replyHandler, timeout);
    delete envelope;
    return status;
}
