// Reading a request envelope: the server's node and signature, and the client's request.
#ifndef KIVEL_DAEMON_ENVELOPE_H
#define KIVEL_DAEMON_ENVELOPE_H

#include <Message.h>

#include "RelayFailure.h"

namespace kivel::relay {

struct EnvelopeContent {
    // Point into the envelope, valid while it lives unchanged; null when the field is missing
    // or not a string.
    const char* node = nullptr;
    const char* signature = nullptr;
};

// Fills `content` from `envelope`, and `request` with a copy of the client's request (its
// command code and fields as the client sent them). True when every field is there with its type; false with
// `failure` saying which is missing or mistyped (the fields that could be read are filled all
// the same, for the log). Fields beyond the three are ignored, and of a field with several
// values the first counts.
bool ReadEnvelope(const BMessage& envelope, EnvelopeContent* content, BMessage* request,
                  RelayFailure* failure);

} // namespace kivel::relay

#endif
