// Reading a request envelope, and the failures worded once for the whole daemon.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <Message.h>

#include "Envelope.h"
#include "RelayFailure.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::relay;

// The request packed into the envelopes below. Its code and its one field are both checked after a
// successful read, to show that the inner message came through whole.
BMessage ClientRequest()
{
    BMessage request('ECHO');
    request.AddString("text", "hello");
    return request;
}

// Each case fills an empty envelope and states what ReadEnvelope must make of it. A failed read is
// still expected to hand over the fields that were good, so node and signature are checked in both
// outcomes, and the reason names just one problem.
TEST(ReadEnvelope, TheThreeFieldsWithTheirTypesOrTheFirstProblem)
{
    struct Case {
        const char* name;
        std::function<void(BMessage&)> fill;
        bool read;
        // EXPECT_STREQ takes two null pointers as equal and a null and any string as different, so
        // null here demands that the field was left unset.
        const char* node;      // null: not read
        const char* signature; // null: not read
        const char* reason;    // when not read
    } cases[] = {
        {"whole", [](BMessage& e) {
             e.AddString(kServerNodeField, "b");
             e.AddString(kServerSignatureField, "application/x-echo");
             BMessage request = ClientRequest();
             e.AddMessage(kClientMessageField, &request);
         }, true, "b", "application/x-echo", ""},
        {"more fields, and more values, than it needs", [](BMessage& e) {
             // The node is given twice, "b" and then "c", and "b" is expected: the first value
             // counts, and neither the second nor the unknown "extra" field makes the envelope
             // malformed.
             e.AddString(kServerNodeField, "b");
             e.AddString(kServerNodeField, "c");
             e.AddString(kServerSignatureField, "application/x-echo");
             BMessage request = ClientRequest();
             e.AddMessage(kClientMessageField, &request);
             e.AddInt32("extra", 1);
         }, true, "b", "application/x-echo", ""},
        {"empty", [](BMessage&) {}, false, nullptr, nullptr, "the envelope has no \"ServerNode\" field"},
        {"no request", [](BMessage& e) {
             e.AddString(kServerNodeField, "b");
             e.AddString(kServerSignatureField, "application/x-echo");
         }, false, "b", "application/x-echo", "the envelope has no \"ClientMessage\" field"},
        {"a node that is no string, and no request", [](BMessage& e) {
             // Two things are wrong here, the node's type and the missing request, and the reason
             // must name the node. The signature, which comes after the bad node, must be read all
             // the same.
             e.AddInt32(kServerNodeField, 7);
             e.AddString(kServerSignatureField, "application/x-echo");
         }, false, nullptr, "application/x-echo",
         "the envelope's \"ServerNode\" field is not a string (its type is 'LONG')"},
        {"a request that is a string", [](BMessage& e) {
             // The field is present under the right name, so this must be told apart from a
             // missing request: the reason gives the type found, 'CSTR'.
             e.AddString(kServerNodeField, "b");
             e.AddString(kServerSignatureField, "application/x-echo");
             e.AddString(kClientMessageField, "ECHO");
         }, false, "b", "application/x-echo", "the envelope's \"ClientMessage\" field is not a message (its type is 'CSTR')"},
        {"a signature of another type", [](BMessage& e) {
             e.AddString(kServerNodeField, "b");
             e.AddData(kServerSignatureField, B_RAW_TYPE, "x", 1);
             BMessage request = ClientRequest();
             e.AddMessage(kClientMessageField, &request);
         }, false, "b", nullptr, "the envelope's \"ServerSignature\" field is not a string (its type is 'RAWT')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is made anew for each case, so a field or failure left by one case can't
        // satisfy the next.
        BMessage envelope(kEnvelope);
        c.fill(envelope);
        EnvelopeContent content;
        BMessage request;
        RelayFailure failure;
        EXPECT_EQ(ReadEnvelope(envelope, &content, &request, &failure), c.read);
        EXPECT_STREQ(content.node, c.node);
        EXPECT_STREQ(content.signature, c.signature);
        if (c.read) {
            EXPECT_EQ(failure.status, B_OK);
            // A multi-character literal is an int, so it is cast to compare with the unsigned
            // code.
            EXPECT_EQ(request.what, uint32('ECHO'));
            const char* text = nullptr;
            EXPECT_EQ(request.FindString("text", &text), B_OK);
            EXPECT_STREQ(text, "hello");
        } else {
            // All malformed envelopes share one status; only the reason tells them apart.
            EXPECT_EQ(failure.status, kMalformedEnvelopeStatus);
            EXPECT_EQ(failure.reason, c.reason);
        }
    }
}

// Checks each failure twice, as a RelayFailure and as the error reply made from it, because the
// reply is what a client gets to see. The wording is compared whole, numbers included.
TEST(RelayFailure, TheFailuresWordedOnce)
{
    struct Case {
        RelayFailure failure;
        status_t status;
        const char* reason;
        // A request over the limit, 100000 bytes against 65536, must be marked as not run. An
        // answer over it, 1048577 bytes against 1048576 and so one too many, comes from a server
        // that already had the request, so that case passes true and expects true.
        bool mayHaveRun;
    } cases[] = {
        {StoppingFailure(), kStoppingStatus, "the relay daemon stops", false},
        {StoppingFailure("b"), kStoppingStatus, "the relay daemon of node \"b\" stops", false},
        {OverNatsPayload("the request for application/x-echo on node \"c\"", 100000, 65536), kTooLargeStatus,
         "the request for application/x-echo on node \"c\" is 100000 bytes, over the NATS server's payload limit "
         "of 65536 bytes (max_payload)",
         false},
        {OverNatsPayload("the answer from node \"b\"", 1048577, 1048576, true), kTooLargeStatus,
         "the answer from node \"b\" is 1048577 bytes, over the NATS server's payload limit of 1048576 bytes "
         "(max_payload)",
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.failure.status, c.status) << c.reason;
        EXPECT_EQ(c.failure.reason, c.reason);
        BMessage reply = MakeErrorReply(c.failure);
        EXPECT_EQ(reply.what, kErrorReply);
        // Status, reason and the may-have-run flag, and nothing else: a field added to error
        // replies has to be counted here.
        EXPECT_EQ(reply.CountNames(B_ANY_TYPE), 3);
        EXPECT_EQ(reply.FindInt32(kStatusField), c.status);
        const char* reason = nullptr;
        // An assertion that stops the test, since the reason would otherwise still be null in the
        // comparison below.
        ASSERT_EQ(reply.FindString(kReasonField, &reason), B_OK);
        EXPECT_STREQ(reason, c.reason);
        // Starts as the opposite of the expected value, so the comparison passes only if FindBool
        // really wrote the flag. Where false is expected, it starts as true.
        bool mayHaveRun = !c.mayHaveRun;
        ASSERT_EQ(reply.FindBool(kMayHaveRunField, &mayHaveRun), B_OK);
        EXPECT_EQ(mayHaveRun, c.mayHaveRun);
        EXPECT_EQ(CertainlyNotDelivered(reply), !c.mayHaveRun);
    }
}

// Only an error reply that says so is certainly undelivered: one of a daemon that does not say
// may have run, and a server's answer is no failure.
TEST(RelayFailure, CertainlyNotDeliveredOnlyWhenTheErrorReplySaysSo)
{
    // Carries a status but no flag, so it must not count as undelivered even though its status is
    // the one used for a missing server.
    BMessage unsaid(kErrorReply);
    unsaid.AddInt32(kStatusField, kNoServerStatus);
    // The zero would pass for false if the type were ignored; as an int32 it must count as not
    // saying.
    BMessage mistyped(kErrorReply);
    mistyped.AddInt32(kMayHaveRunField, 0);
    // Has the flag as a proper false, but its code is not that of an error reply, so the flag must
    // carry no weight.
    BMessage answer('ECHR');
    answer.AddBool(kMayHaveRunField, false);
    struct Case {
        const char* name;
        BMessage message;
        // True for just one case, the failure built with kUndelivered. The one built without a
        // third value expects false, so a failure that leaves it out must not claim that the
        // request never ran.
        bool undelivered;
    } cases[] = {
        {"undelivered", MakeErrorReply({kNoServerStatus, "none", kUndelivered}), true},
        {"may have run", MakeErrorReply({kServerGoneStatus, "gone", true}), false},
        {"a failure that does not say", MakeErrorReply({kServerGoneStatus, "gone"}), false},
        {"an error reply without the field", unsaid, false},
        {"the field of another type", mistyped, false},
        {"a server's answer with such a field", answer, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CertainlyNotDelivered(c.message), c.undelivered) << c.name;
}

} // namespace
