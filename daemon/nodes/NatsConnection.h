// One of this daemon's connections to the NATS system, and the NATS client library's state that
// goes with them.
//
// The connection reconnects by itself, forever, whenever it is lost, and holds nothing back
// meanwhile: a publish while it is not connected fails at once (the client's reconnect buffer
// is as small as it may be, and the status is looked at first), so that a request for another
// node is never sent minutes late to a daemon whose client stopped waiting. The connection is
// read by a thread of its own (NatsReader), and publishes are written by the thread that makes
// them before they return (the client otherwise gathers them for its flusher thread, about a
// millisecond).
//
// The events (lost, back, an error the server sent) are told to a Listener on the client's
// own threads. Publish and the accessors may be called from any thread.
#ifndef KIVEL_DAEMON_NODES_NATS_CONNECTION_H
#define KIVEL_DAEMON_NODES_NATS_CONNECTION_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nats/nats.h>
#include <spdlog/logger.h>

#include <SupportDefs.h>

#include "NatsReader.h"
#include "NodeOptions.h"

namespace kivel::relay::nodes {

class NatsConnection {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void Disconnected() = 0;
        virtual void Reconnected() = 0;
        // An error the server sent without a call waiting for it (a permission violation).
        virtual void AsyncError(natsStatus status, const std::string& text) = 0;
    };

    using MessageCallback = std::function<void(natsMsg*)>; // owns the message it is given

    // Destroys a message once the work it brought is done: destroying one wakes the client's
    // collector thread, which is better left off the way of an answer (and done for many
    // messages at once, see NatsReader).
    struct MessageDeleter {
        void operator()(natsMsg* message) const { NatsReader::Release(message); }
    };
    using OwnedMessage = std::unique_ptr<natsMsg, MessageDeleter>;

    NatsConnection(const NodeOptions& options, std::string clientName, std::shared_ptr<spdlog::logger> log);
    // Closes the connection; its subscriptions' callbacks have all returned afterwards.
    ~NatsConnection();
    NatsConnection(const NatsConnection&) = delete;
    NatsConnection& operator=(const NatsConnection&) = delete;

    // Connects. When no server answers now, keeps trying in the background and returns B_OK
    // all the same; a refusal (credentials, TLS, a bad setting) is B_NOT_ALLOWED or another
    // error with `problem` saying what to change.
    status_t Open(NatsCredentials credentials, Listener* listener, std::string* problem);
    // Whether Open warns when no server answers: a daemon's many connections wait for the same
    // servers, and one of them says so for all.
    void TellOfWaiting(bool tell) { fTellsOfWaiting = tell; }

    // Where a subscription's callback runs: on the connection's reader thread (see NatsReader),
    // there with the server's word that nobody serves a request of this connection's (a null
    // message, see NatsReader::Add), or on a thread of the client's own for that subscription.
    enum class Delivery { kReader, kReaderWithNoResponders, kOwnThread };

    // Subscribes (in `queue` when it is not empty).
    status_t Subscribe(const std::string& subject, const std::string& queue, MessageCallback callback,
                       std::string* problem, Delivery delivery = Delivery::kReader);
    // Ends the subscription to `subject` made with Subscribe: what came for it before the server
    // knew is still handed to its callback (drained), nothing after. False when there is none.
    bool Unsubscribe(const std::string& subject);
    // Waits until the server has seen everything sent so far; then a refusal of a
    // subscription is known. False with `problem` when the server refused one.
    bool CheckSubscriptions(std::string* problem);

    // Fails at once, with kNatsDownStatus-worthy `problem`, when not connected.
    natsStatus Publish(const std::string& subject, const std::string& reply, const void* data, size_t size);
    // Publishes `mark` to `markSubject`, then the request, both in one write. The status is the
    // request's; `markSent` says whether the mark went out (it may, and the request not).
    natsStatus PublishAfterMark(const std::string& markSubject, const void* mark, size_t markSize,
                                const std::string& subject, const std::string& reply, const void* data, size_t size,
                                bool* markSent);

    bool Connected() const;
    // The largest payload the server takes (0 when not known yet).
    int64 MaxPayload() const;
    // The servers, for people: "nats://127.0.0.1:4222, nats://...".
    const std::string& ServerList() const { return fServerList; }
    std::string ConnectedUrl() const;
    // The text of the last error the client met (without its source location).
    std::string LastError() const;
    // Whether the last attempt to connect was refused for the daemon's credentials (the client
    // tells nobody of that while it keeps trying in the background); `text` says how.
    bool CredentialsRefused(std::string* text) const;

    // Ends every subscription and the connection; afterwards no callback runs.
    void Close();

private:
    struct Subscription;
    static void OnMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
    static void OnDisconnected(natsConnection*, void* closure);
    static void OnReconnected(natsConnection*, void* closure);
    static void OnConnected(natsConnection*, void* closure);
    static void OnError(natsConnection*, natsSubscription*, natsStatus status, void* closure);
    static natsStatus Sign(char** error, unsigned char** signature, int* length, const char* nonce, void* closure);

    status_t Configure(std::string* problem);
    bool UsesTls() const;

    NodeOptions fOptions;
    std::string fClientName;
    std::shared_ptr<spdlog::logger> fLog;
    std::string fServerList;
    NatsCredentials fCredentials;
    Listener* fListener = nullptr;
    NatsReader fReader;
    natsOptions* fNatsOptions = nullptr;
    // Read by the client's threads and the loops while Close may end it.
    std::atomic<natsConnection*> fConnection{nullptr};
    std::mutex fSubscriptionsMutex; // subscriptions come and go as the roster changes
    std::vector<std::unique_ptr<Subscription>> fSubscriptions;
    bool fCountsInLibrary = false; // among the connections the client library stays open for
    bool fTellsOfWaiting = true;

    // The client library is shared by every connection of the process, and its threads run the
    // callbacks of all of them: it is closed, and the callbacks' state let go, only when the
    // last connection is closed.
    static std::mutex sLibraryMutex;
    static int sOpenConnections;
    static std::vector<std::unique_ptr<Subscription>> sClosedSubscriptions;
};

// A client status and the client's last error, for people.
std::string NatsText(natsStatus status);

} // namespace kivel::relay::nodes

#endif
