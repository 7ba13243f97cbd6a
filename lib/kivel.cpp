#include "kivel.h"

#include <cstring>
#include <memory>
#include <optional>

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
// this order and nothing else. Each thread keeps one, its two strings left in place from one
// send to the next while they name the same server, so that a send adds only the request; the
// request is taken out again once sent, so that none is kept alive past its send. A send made
// while the thread's envelope is in use (from a handler a waiting send dispatched) gets one of
// its own.
class Envelope {
public:
    Envelope(const char* node, const char* signature, const BMessage* request)
        : fOwn(tInUse), fMessage(fOwn ? new BMessage(kRequestEnvelope) : &tEnvelope)
    {
        tInUse = true;
        try {
            if (fOwn || !Names(node, signature)) {
                fMessage->MakeEmpty();
                fMessage->what = kRequestEnvelope;
                fMessage->AddString(kServerNodeField, node);
                fMessage->AddString(kServerSignatureField, signature);
            }
            fMessage->AddMessage(kClientMessageField, request);
        } catch (...) {
            // An allocation failed on the way: the request is not kept, and a thread's
            // envelope left with only some of its strings is built afresh next time.
            Release();
            throw;
        }
    }

    ~Envelope() { Release(); }

    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;

    BMessage* get() const { return fMessage; }

private:
    void Release()
    {
        if (fOwn) {
            delete fMessage;
            return;
        }
        fMessage->RemoveName(kClientMessageField);
        tInUse = false;
    }

    // Whether the thread's envelope holds exactly these two strings, and nothing else.
    static bool Names(const char* node, const char* signature)
    {
        const char* held;
        return tEnvelope.what == kRequestEnvelope && tEnvelope.CountNames(B_ANY_TYPE) == 2
               && tEnvelope.FindString(kServerNodeField, &held) == B_OK && std::strcmp(held, node) == 0
               && tEnvelope.FindString(kServerSignatureField, &held) == B_OK
               && std::strcmp(held, signature) == 0;
    }

    static thread_local BMessage tEnvelope;
    static thread_local bool tInUse;

    bool fOwn;
    BMessage* fMessage;
};

thread_local BMessage Envelope::tEnvelope(kRequestEnvelope);
thread_local bool Envelope::tInUse = false;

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

// Every form: the envelope is filled around a copy of the request, handed to the daemon's
// messenger, and emptied of it before we return. Each message is held by an owner from the
// moment it is made, so an allocation that throws on the way (the exception passes to the
// caller) takes nothing with it; on the way out they go in the order made: the request, then
// the envelope.

status_t KIVEL_Messenger::SendMessage(uint32 command, BHandler* replyHandler) const
{
    std::unique_ptr<BMessage> request(new BMessage(command));
    std::optional<Envelope> envelope(std::in_place, server_node, server_signature, request.get());
    status_t status = BMessenger::SendMessage(envelope->get(), replyHandler, B_INFINITE_TIMEOUT);
    request.reset();
    envelope.reset();
    return status;
}

status_t KIVEL_Messenger::SendMessage(uint32 command, BMessage* reply) const
{
    std::unique_ptr<BMessage> request(new BMessage(command));
    std::optional<Envelope> envelope(std::in_place, server_node, server_signature, request.get());
    status_t status = BMessenger::SendMessage(envelope->get(), reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
    request.reset();
    envelope.reset();
    return status;
}

status_t KIVEL_Messenger::SendMessage(BMessage* message, BMessage* reply, bigtime_t sendTimeout,
                                      bigtime_t replyTimeout) const
{
    std::optional<Envelope> envelope(std::in_place, server_node, server_signature, message);
    status_t status = BMessenger::SendMessage(envelope->get(), reply, sendTimeout, replyTimeout);
    envelope.reset();
    return status;
}

status_t KIVEL_Messenger::SendMessage(BMessage* message, BHandler* replyHandler, bigtime_t timeout) const
{
    std::optional<Envelope> envelope(std::in_place, server_node, server_signature, message);
    status_t status = BMessenger::SendMessage(envelope->get(), replyHandler, timeout);
    envelope.reset();
    return status;
}
