// A relay daemon of an older version, as far as NATS sees it: it knows nothing of answers that
// come apart from the reply subject.
//   node-older-peer serve URL NODE
// takes the requests for NODE on kivel.node.NODE (queue group "kiveld") and answers each on
// the reply subject it came with: the client message of an 'ECHO' back as 'ECHR'. It prints
// "ready" once NATS has its subscription.
//   node-older-peer ask URL NODE SIGNATURE
// sends one 'ECHO' request for SIGNATURE on NODE the way such a daemon does (its answer wanted on
// kivel.reply.old.<instance>.<token>, and listened for there alone) and prints
//   reply=CODE serial=N
// or "reply=none" when nothing came within twenty seconds.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <nats/nats.h>

#include <Message.h>

#include "FourCC.h"
#include "RelayProtocol.h"

namespace {

std::string Flattened(const BMessage& message)
{
    std::string bytes(static_cast<size_t>(message.FlattenedSize()), '\0');
    message.Flatten(bytes.data(), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

int Serve(natsConnection* connection, const std::string& node)
{
    natsSubscription* subscription = nullptr;
    if (natsConnection_QueueSubscribeSync(&subscription, connection, ("kivel.node." + node).c_str(), "kiveld")
            != NATS_OK
        || natsConnection_Flush(connection) != NATS_OK)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        natsMsg* message = nullptr;
        natsStatus status = natsSubscription_NextMsg(&message, subscription, 1000);
        if (status == NATS_TIMEOUT)
            continue;
        if (status != NATS_OK)
            return 1;
        BMessage envelope;
        BMessage request;
        if (natsMsg_GetReply(message) != nullptr
            && envelope.Unflatten(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)))
                   == B_OK
            && envelope.FindMessage(kivel::relay::kClientMessageField, &request) == B_OK) {
            request.what = 'ECHR';
            std::string bytes = Flattened(request);
            natsConnection_Publish(connection, natsMsg_GetReply(message), bytes.data(),
                                   static_cast<int>(bytes.size()));
            natsConnection_Flush(connection);
        }
        natsMsg_Destroy(message);
    }
}

int Ask(natsConnection* connection, const std::string& node, const std::string& signature)
{
    std::string prefix = "kivel.reply.old." + std::to_string(::getpid());
    natsSubscription* answers = nullptr;
    if (natsConnection_SubscribeSync(&answers, connection, (prefix + ".*").c_str()) != NATS_OK)
        return 1;
    BMessage request('ECHO');
    request.AddInt32("serial", 7);
    BMessage envelope(kivel::relay::kEnvelope);
    envelope.AddString(kivel::relay::kServerNodeField, node.c_str());
    envelope.AddString(kivel::relay::kServerSignatureField, signature.c_str());
    envelope.AddMessage(kivel::relay::kClientMessageField, &request);
    envelope.AddString("kivel:from", "old");
    envelope.AddInt32("kivel:team", ::getpid());
    std::string bytes = Flattened(envelope);
    if (natsConnection_PublishRequest(connection, ("kivel.node." + node).c_str(), (prefix + ".1").c_str(),
                                      bytes.data(), static_cast<int>(bytes.size()))
        != NATS_OK)
        return 1;
    // Heartbeats come on the same subscription, as they came to daemons of every version:
    // only the answer counts.
    natsMsg* message = nullptr;
    natsStatus next;
    while ((next = natsSubscription_NextMsg(&message, answers, 20000)) == NATS_OK
           && natsMsg_GetSubject(message) == prefix + ".hb")
        natsMsg_Destroy(message);
    if (next != NATS_OK) {
        std::printf("reply=none\n");
    } else {
        BMessage reply;
        reply.Unflatten(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
        std::printf("reply=%s serial=%d\n", kivel::platform::FourCCText(reply.what).c_str(),
                    static_cast<int>(reply.FindInt32("serial")));
        natsMsg_Destroy(message);
    }
    natsSubscription_Destroy(answers);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool serve = argc == 4 && std::strcmp(argv[1], "serve") == 0;
    bool ask = argc == 5 && std::strcmp(argv[1], "ask") == 0;
    if (!serve && !ask) {
        std::fprintf(stderr, "usage: node-older-peer serve URL NODE\n"
                             "       node-older-peer ask URL NODE SIGNATURE\n");
        return 2;
    }
    natsConnection* connection = nullptr;
    if (natsConnection_ConnectTo(&connection, argv[2]) != NATS_OK) {
        std::fprintf(stderr, "node-older-peer: cannot connect to %s\n", argv[2]);
        return 1;
    }
    int status = serve ? Serve(connection, argv[3]) : Ask(connection, argv[3], argv[4]);
    // Written before a leak checker's report could end the process without flushing it.
    std::fflush(stdout);
    natsConnection_Destroy(connection);
    nats_Close();
    return status;
}
