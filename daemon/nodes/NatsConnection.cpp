#include "NatsConnection.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <Errors.h>

namespace kivel::relay::nodes {

namespace {

// A connection attempt to one server; the list is tried in turn.
constexpr int64 kConnectTimeoutMs = 2000;
constexpr int64 kReconnectWaitMs = 250;
// The client asks the server for a pong this often, and takes the connection for lost when
// this many go unanswered: a server whose machine is gone is noticed without traffic.
constexpr int kMaxPingsOut = 2;
constexpr int64 kFlushTimeoutMs = 5000;

// The client's texts begin with where in its source they were made: "(conn.c:1905): ...".
std::string WithoutLocation(const char* text)
{
    if (text == nullptr)
        return "";
    std::string clean = text;
    if (!clean.empty() && clean[0] == '(') {
        if (size_t end = clean.find("): "); end != std::string::npos)
            clean.erase(0, end + 3);
    }
    return clean;
}

} // namespace

std::mutex NatsConnection::sLibraryMutex;
int NatsConnection::sOpenConnections = 0;
std::vector<std::unique_ptr<NatsConnection::Subscription>> NatsConnection::sClosedSubscriptions;

std::string NatsText(natsStatus status)
{
    std::string text = natsStatus_GetText(status);
    natsStatus last;
    std::string detail = WithoutLocation(nats_GetLastError(&last));
    if (!detail.empty() && detail != text)
        text += ": " + detail;
    return text;
}

struct NatsConnection::Subscription {
    MessageCallback callback;
    natsSubscription* handle = nullptr;
    std::string subject;
    bool reader = false;   // its messages are taken by fReader
    bool retired = false;  // unsubscribed; kept until Close, as a callback may still run
};

NatsConnection::NatsConnection(const NodeOptions& options, std::string clientName,
                               std::shared_ptr<spdlog::logger> log)
    : fOptions(options), fClientName(std::move(clientName)), fLog(std::move(log)), fReader("nats reader")
{
    for (const std::string& server : fOptions.Servers())
        fServerList += (fServerList.empty() ? "" : ", ") + server;
}

NatsConnection::~NatsConnection()
{
    Close();
}

status_t NatsConnection::Configure(std::string* problem)
{
    auto failed = [&](natsStatus status, const std::string& what) {
        *problem = what + ": " + NatsText(status);
        return status == NATS_SSL_ERROR ? B_NOT_ALLOWED : B_BAD_VALUE;
    };
    natsStatus status = natsOptions_Create(&fNatsOptions);
    if (status != NATS_OK)
        return failed(status, "cannot set up the NATS client");
    std::vector<std::string> servers = fOptions.Servers();
    std::vector<const char*> urls;
    for (const std::string& server : servers)
        urls.push_back(server.c_str());
    if ((status = natsOptions_SetServers(fNatsOptions, urls.data(), static_cast<int>(urls.size()))) != NATS_OK)
        return failed(status, "the NATS server list " + fServerList + " is not usable");
    natsOptions_SetName(fNatsOptions, fClientName.c_str());
    natsOptions_SetTimeout(fNatsOptions, kConnectTimeoutMs);
    natsOptions_SetMaxReconnect(fNatsOptions, -1);
    natsOptions_SetReconnectWait(fNatsOptions, kReconnectWaitMs);
    // Zero would mean the 8 MB default: one byte is the least, and the status is checked
    // before every publish besides.
    natsOptions_SetReconnectBufSize(fNatsOptions, 1);
    natsOptions_SetSendAsap(fNatsOptions, true);
    natsOptions_DisableNoResponders(fNatsOptions, false);
    // A link hears what it publishes itself: the marks after its requests (NodeLink.h). It
    // publishes nothing else it subscribes to but the directory's question on kivel.nodes,
    // which the daemon does not answer for itself (NodeSystem).
    natsOptions_SetNoEcho(fNatsOptions, false);
    int64 ping = std::max<int64>(1000, 2 * fOptions.Heartbeat() / 1000);
    natsOptions_SetPingInterval(fNatsOptions, ping);
    natsOptions_SetMaxPingsOut(fNatsOptions, kMaxPingsOut);
    natsOptions_SetDisconnectedCB(fNatsOptions, OnDisconnected, this);
    natsOptions_SetReconnectedCB(fNatsOptions, OnReconnected, this);
    natsOptions_SetErrorHandler(fNatsOptions, OnError, this);
    if ((status = fReader.Install(fNatsOptions)) != NATS_OK)
        return failed(status, "cannot read NATS on a thread of the daemon's");

    const NatsCredentials& c = fCredentials;
    if (!c.token.empty())
        status = natsOptions_SetToken(fNatsOptions, c.token.c_str());
    else if (!c.user.empty())
        status = natsOptions_SetUserInfo(fNatsOptions, c.user.c_str(), c.password.c_str());
    else if (!c.nkey.empty() && !c.nkeySeedFile.empty())
        status = natsOptions_SetNKeyFromSeed(fNatsOptions, c.nkey.c_str(), c.nkeySeedFile.c_str());
    else if (!c.nkey.empty())
        status = natsOptions_SetNKey(fNatsOptions, c.nkey.c_str(), Sign, this);
    else if (!c.credsFile.empty())
        status = natsOptions_SetUserCredentialsFromFiles(fNatsOptions, c.credsFile.c_str(), nullptr);
    if (status != NATS_OK)
        return failed(status, "cannot use " + c.Kind() + " with NATS");

    if (!fOptions.caFile.empty()) {
        natsOptions_SetSecure(fNatsOptions, true);
        if ((status = natsOptions_LoadCATrustedCertificates(fNatsOptions, fOptions.caFile.c_str())) != NATS_OK)
            return failed(status, "cannot load the certificate authorities in " + fOptions.caFile);
    }
    if (!fOptions.certFile.empty()) {
        status = natsOptions_LoadCertificatesChain(fNatsOptions, fOptions.certFile.c_str(), fOptions.keyFile.c_str());
        if (status != NATS_OK)
            return failed(status, "cannot load the client certificate " + fOptions.certFile + " with its key "
                                      + fOptions.keyFile);
    }
    return B_OK;
}

bool NatsConnection::UsesTls() const
{
    if (!fOptions.caFile.empty() || !fOptions.certFile.empty())
        return true;
    for (const std::string& server : fOptions.Servers())
        if (server.rfind("tls://", 0) == 0)
            return true;
    return false;
}

status_t NatsConnection::Open(NatsCredentials credentials, Listener* listener, std::string* problem)
{
    fCredentials = credentials;
    fListener = listener;
    {
        std::lock_guard lock(sLibraryMutex);
        ++sOpenConnections;
        fCountsInLibrary = true;
    }
    if (status_t configured = Configure(problem); configured != B_OK)
        return configured;
    if (!fReader.Start(problem))
        return B_NO_MEMORY;
    natsConnection* connection = nullptr;
    natsStatus status = natsConnection_Connect(&connection, fNatsOptions);
    fConnection = connection;
    if (status == NATS_OK)
        return B_OK;
    std::string why = NatsText(status);
    if (status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED) {
        *problem = "NATS at " + fServerList + " refused this daemon (" + why + "); it signed in with "
                   + fCredentials.Kind() + ": check them against the server's configuration";
        return B_NOT_ALLOWED;
    }
    if (status == NATS_SSL_ERROR) {
        *problem = "TLS with NATS at " + fServerList + " failed (" + why + ")";
        return B_NOT_ALLOWED;
    }
    if (status != NATS_NO_SERVER && status != NATS_IO_ERROR && status != NATS_TIMEOUT) {
        *problem = "cannot connect to NATS at " + fServerList + ": " + why;
        // A server that wants a client certificate closes the connection once TLS is up.
        if (UsesTls())
            *problem += "; with TLS, check the certificate authorities (--nats-ca) and whether the server wants "
                        "a client certificate (--nats-cert, --nats-key)";
        return B_ERROR;
    }
    // Nobody answers now: the daemon serves its own node meanwhile, and joins when NATS is up.
    if (fTellsOfWaiting)
        fLog->warn("NATS at {} does not answer ({}); trying again in the background, and until then every "
                   "request for another node fails at once",
                   fServerList, why);
    natsOptions_SetRetryOnFailedConnect(fNatsOptions, true, OnConnected, this);
    status = natsConnection_Connect(&connection, fNatsOptions);
    fConnection = connection;
    if (status == NATS_OK || status == NATS_NOT_YET_CONNECTED)
        return B_OK;
    *problem = "cannot connect to NATS at " + fServerList + ": " + NatsText(status);
    return B_ERROR;
}

status_t NatsConnection::Subscribe(const std::string& subject, const std::string& queue, MessageCallback callback,
                                   std::string* problem, Delivery delivery)
{
    auto subscription = std::make_unique<Subscription>();
    subscription->callback = std::move(callback);
    natsConnection* connection = fConnection;
    natsStatus status;
    if (delivery == Delivery::kOwnThread)
        status = queue.empty() ? natsConnection_Subscribe(&subscription->handle, connection, subject.c_str(),
                                                          OnMessage, subscription.get())
                               : natsConnection_QueueSubscribe(&subscription->handle, connection, subject.c_str(),
                                                               queue.c_str(), OnMessage, subscription.get());
    // A synchronous subscription only queues: the reader takes its messages as it reads them.
    else
        status = queue.empty() ? natsConnection_SubscribeSync(&subscription->handle, connection, subject.c_str())
                               : natsConnection_QueueSubscribeSync(&subscription->handle, connection,
                                                                   subject.c_str(), queue.c_str());
    if (status != NATS_OK) {
        *problem = "cannot subscribe to " + subject + ": " + NatsText(status);
        return B_ERROR;
    }
    // What waits in the client for its callback is bounded by what the daemon holds for open
    // requests; past the client's own default it would drop messages, each a request lost.
    natsSubscription_SetPendingLimits(subscription->handle, 1 << 20, -1);
    if (delivery != Delivery::kOwnThread)
        fReader.Add(subscription->handle, &subscription->callback, delivery == Delivery::kReaderWithNoResponders);
    subscription->subject = subject;
    subscription->reader = delivery != Delivery::kOwnThread;
    std::lock_guard lock(fSubscriptionsMutex);
    fSubscriptions.push_back(std::move(subscription));
    return B_OK;
}

bool NatsConnection::Unsubscribe(const std::string& subject)
{
    std::lock_guard lock(fSubscriptionsMutex);
    // Those drained since the last call are let go by the reader (their handles stay).
    for (auto& subscription : fSubscriptions) {
        if (subscription->retired && subscription->reader && !natsSubscription_IsValid(subscription->handle)) {
            fReader.Remove(subscription->handle);
            subscription->reader = false;
        }
    }
    for (auto& subscription : fSubscriptions) {
        if (subscription->retired || subscription->subject != subject)
            continue;
        subscription->retired = true;
        // Drained rather than ended: a request that came before the server knew is answered
        // (that nothing here serves it any more), not dropped.
        if (natsSubscription_Drain(subscription->handle) != NATS_OK)
            natsSubscription_Unsubscribe(subscription->handle);
        return true;
    }
    return false;
}

bool NatsConnection::CheckSubscriptions(std::string* problem)
{
    if (!Connected())
        return true; // told later, by AsyncError
    natsConnection* connection = fConnection;
    natsConnection_FlushTimeout(connection, kFlushTimeoutMs);
    const char* text = nullptr;
    if (natsConnection_GetLastError(connection, &text) == NATS_NOT_PERMITTED) {
        *problem = WithoutLocation(text);
        return false;
    }
    return true;
}

natsStatus NatsConnection::Publish(const std::string& subject, const std::string& reply, const void* data, size_t size)
{
    natsConnection* connection = fConnection;
    if (connection == nullptr || natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED)
        return NATS_CONNECTION_DISCONNECTED;
    return fReader.Publish(connection, [&] {
        if (reply.empty())
            return natsConnection_Publish(connection, subject.c_str(), data, static_cast<int>(size));
        return natsConnection_PublishRequest(connection, subject.c_str(), reply.c_str(), data,
                                             static_cast<int>(size));
    });
}

natsStatus NatsConnection::PublishAfterMark(const std::string& markSubject, const void* mark, size_t markSize,
                                            const std::string& subject, const std::string& reply, const void* data,
                                            size_t size, bool* markSent)
{
    *markSent = false;
    natsConnection* connection = fConnection;
    if (connection == nullptr || natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED)
        return NATS_CONNECTION_DISCONNECTED;
    return fReader.Publish(connection, [&] {
        natsStatus status = natsConnection_Publish(connection, markSubject.c_str(), mark, static_cast<int>(markSize));
        if (status != NATS_OK)
            return status;
        *markSent = true;
        return natsConnection_PublishRequest(connection, subject.c_str(), reply.c_str(), data,
                                             static_cast<int>(size));
    });
}

bool NatsConnection::Connected() const
{
    natsConnection* connection = fConnection;
    return connection != nullptr && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
}

int64 NatsConnection::MaxPayload() const
{
    natsConnection* connection = fConnection;
    return connection != nullptr ? natsConnection_GetMaxPayload(connection) : 0;
}

std::string NatsConnection::ConnectedUrl() const
{
    char url[512] = {};
    natsConnection* connection = fConnection;
    if (connection == nullptr || natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK)
        return "";
    return url;
}

std::string NatsConnection::LastError() const
{
    const char* text = nullptr;
    if (natsConnection* connection = fConnection; connection != nullptr)
        natsConnection_GetLastError(connection, &text);
    return WithoutLocation(text);
}

bool NatsConnection::CredentialsRefused(std::string* text) const
{
    natsConnection* connection = fConnection;
    const char* last = nullptr;
    if (connection == nullptr || natsConnection_GetLastError(connection, &last) != NATS_CONNECTION_AUTH_FAILED)
        return false;
    *text = WithoutLocation(last);
    return true;
}

void NatsConnection::Close()
{
    // From here on no publish starts; one under way ends with the closed connection's status
    // (a callback's subscription keeps the client's connection object alive).
    natsConnection* connection = fConnection.exchange(nullptr);
    if (connection != nullptr)
        natsConnection_Close(connection);
    // No callback runs after this.
    fReader.Stop();
    std::lock_guard subscriptions(fSubscriptionsMutex);
    for (auto& subscription : fSubscriptions)
        natsSubscription_Destroy(subscription->handle);
    if (connection != nullptr)
        natsConnection_Destroy(connection);
    if (fNatsOptions != nullptr)
        natsOptions_Destroy(fNatsOptions);
    fNatsOptions = nullptr;
    std::lock_guard lock(sLibraryMutex);
    for (auto& subscription : fSubscriptions)
        sClosedSubscriptions.push_back(std::move(subscription));
    fSubscriptions.clear();
    if (!fCountsInLibrary)
        return;
    fCountsInLibrary = false;
    if (--sOpenConnections > 0)
        return;
    // The client's threads may still be in a callback, of this connection or of one closed
    // before: only once they have all ended may the callbacks' state go.
    nats_CloseAndWait(0);
    sClosedSubscriptions.clear();
}

void NatsConnection::OnMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    static_cast<Subscription*>(closure)->callback(message);
}

void NatsConnection::OnDisconnected(natsConnection*, void* closure)
{
    auto* self = static_cast<NatsConnection*>(closure);
    if (self->fListener != nullptr)
        self->fListener->Disconnected();
}

void NatsConnection::OnReconnected(natsConnection*, void* closure)
{
    auto* self = static_cast<NatsConnection*>(closure);
    if (self->fListener != nullptr)
        self->fListener->Reconnected();
}

void NatsConnection::OnConnected(natsConnection*, void* closure)
{
    OnReconnected(nullptr, closure);
}

void NatsConnection::OnError(natsConnection* connection, natsSubscription*, natsStatus status, void* closure)
{
    auto* self = static_cast<NatsConnection*>(closure);
    // The client hands out its own buffer, which its reader thread may be rewriting with the
    // next error the server sent (several refusals come at once): the text may come out
    // mixed, never out of bounds (the buffer always ends in a zero). It is only told.
    const char* text = nullptr;
    natsConnection_GetLastError(connection, &text);
    if (self->fListener != nullptr)
        self->fListener->AsyncError(status, WithoutLocation(text));
}

natsStatus NatsConnection::Sign(char** error, unsigned char** signature, int* length, const char* nonce,
                                void* closure)
{
    auto* self = static_cast<NatsConnection*>(closure);
    natsStatus status = nats_Sign(self->fCredentials.nkeySeed.c_str(), nonce, signature, length);
    if (status != NATS_OK)
        *error = ::strdup("the NKey seed from KIVEL_NATS_NKEY_SEED cannot sign");
    return status;
}

} // namespace kivel::relay::nodes
