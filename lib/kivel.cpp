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
// this order and nothing else. The caller deletes it. Held here until it is whole, so that an
// allocation failing while a field is added leaves nothing behind.
BMessage* NewEnvelope(const char* node, const char* signature, const BMessage* request)
{
    std::unique_ptr<BMessage> envelope(new BMessage(kRequestEnvelope));
    envelope->AddString(kServerNodeField, node);
    envelope->AddString(kServerSignatureField, signature);
    envelope->AddMessage(kClientMessageField, request);
    return envelope.release();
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
// daemon's messenger, and gone before we return. Each message is held by an owner from the
// moment it is made, so an allocation that throws on the way (the exception passes to the
// caller) takes nothing with it; on the way out they go in the order made: the request, then
// the envelope.

status_t KIVEL_Messenger::SendMessage(uint32 command, BHandler* replyHandler) const
{
    std::unique_ptr<BMessage> request(new BMessage(command));
    std::unique_ptr<BMessage> envelope(NewEnvelope(server_node, server_signature, request.get()));
    status_t status = BMessenger::SendMessage(envelope.get(), replyHandler, B_INFINITE_TIMEOUT);
    request.reset();
    envelope.reset();
    return status;
}

status_t KIVEL_Messenger::SendMessage(uint32 command, BMessage* reply) const
{
    std::unique_ptr<BMessage> request(new BMessage(command));
    std::unique_ptr<BMessage> envelope(NewEnvelope(server_node, server_signature, request.get()));
    status_t status = BMessenger::SendMessage(envelope.get(), reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
    request.reset();
    envelope.reset();
    return status;
}

status_t KIVEL_Messenger::SendMessage(BMessage* message, BMessage* reply, bigtime_t sendTimeout,
                                      bigtime_t replyTimeout) const
{
    std::unique_ptr<BMessage> envelope(NewEnvelope(server_node, server_signature, message));
    status_t status = BMessenger::SendMessage(envelope.get(), reply, sendTimeout, replyTimeout);
    envelope.reset();
    return status;
}

status_t KIVEL_Messenger::SendMessage(BMessage* message, BHandler* replyHandler, bigtime_t timeout) const
{
    std::unique_ptr<BMessage> envelope(NewEnvelope(server_node, server_signature, message));
    status_t status = BMessenger::SendMessage(envelope.get(), replyHandler, timeout);
    envelope.reset();
    return status;
}
