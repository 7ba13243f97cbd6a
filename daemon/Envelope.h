// Reading a request envelope: the server's node and signature, and the client's request; and
// the answer to a message that is no envelope.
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
// command code and fields as the client sent them). True when every field is there with its
// type; false with `failure` saying which is missing or mistyped (the fields that could be
// read are filled all the same, for the log). Fields beyond the three are ignored, and of a
// field with several values the first counts.
bool ReadEnvelope(const BMessage& envelope, EnvelopeContent* content, BMessage* request,
                  RelayFailure* failure);

// Answers a message that reached the daemon and is none of its own (no envelope, no
// subscription, no answer it waits for) with the error reply, so that a sender that waits is
// told what went wrong. Replies and messages nobody waits for are left unanswered.
void RefuseNonEnvelope(BMessage* message);

} // namespace kivel::relay

#endif
