#include "Envelope.h"

#include <Messenger.h>

#include "RelayProtocol.h"

namespace kivel::relay {

namespace {

// Why `name` could not be read as `wanted`: the find failed with `findStatus`.
RelayFailure FieldProblem(const BMessage& envelope, const char* name, type_code wanted,
                          const char* kind, status_t findStatus)
{
    RelayFailure failure;
    failure.status = kMalformedEnvelopeStatus;
    failure.mayHaveRun = false;
    type_code type = 0;
    if (envelope.GetInfo(name, &type) != B_OK)
        failure.reason = std::string("the envelope has no \"") + name + "\" field";
    else if (type != wanted)
        failure.reason = std::string("the envelope's \"") + name + "\" field is not " + kind
                         + " (its type is " + CodeText(type) + ")";
    else
        failure.reason = std::string("the envelope's \"") + name + "\" field holds no readable "
                         + kind + " (" + status_text(findStatus) + ")";
    return failure;
}

} // namespace

bool ReadEnvelope(const BMessage& envelope, EnvelopeContent* content, BMessage* request,
                  RelayFailure* failure)
{
    // Every field is read even after a bad one, so that the log names all it can; the first
    // problem is the one reported.
    bool good = true;
    auto check = [&](status_t status, const char* name, type_code wanted, const char* kind) {
        if (status != B_OK && good) {
            *failure = FieldProblem(envelope, name, wanted, kind, status);
            good = false;
        }
    };
    check(envelope.FindString(kServerNodeField, &content->node), kServerNodeField, B_STRING_TYPE,
          "a string");
    check(envelope.FindString(kServerSignatureField, &content->signature), kServerSignatureField,
          B_STRING_TYPE, "a string");
    check(envelope.FindMessage(kClientMessageField, request), kClientMessageField,
          B_MESSAGE_TYPE, "a message");
    return good;
}

void RefuseNonEnvelope(BMessage* message)
{
    // A sender that named no handler of its own has its answers go to its application object,
    // as every answer to it does; only a message that nobody could be answered for is let be.
    if (message->IsReply() || (!message->IsSourceWaiting() && !message->ReturnAddress().IsValid()))
        return;
    BMessage reply = MakeErrorReply(
        {kNotEnvelopeStatus, "the relay daemon takes request envelopes (" + CodeText(kEnvelope)
                                 + "), and this message is " + CodeText(message->what),
         kUndelivered});
    message->SendReply(&reply);
}

} // namespace kivel::relay
