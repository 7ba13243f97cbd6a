// The daemon's settings for other nodes: which NATS servers it joins, with which credentials
// and TLS, and how often it says it is still working on requests from other nodes.
//
// Every setting is a command-line option with an environment variable of the same meaning.
// Secrets never come on the command line, where a process list shows them: an option names
// the file that holds one, or the environment holds it (KIVEL_NATS_TOKEN, KIVEL_NATS_PASSWORD,
// KIVEL_NATS_NKEY_SEED), and it is never logged.
#ifndef KIVEL_DAEMON_NODES_NODE_OPTIONS_H
#define KIVEL_DAEMON_NODES_NODE_OPTIONS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <OS.h>

namespace kivel::relay::nodes {

struct NodeOptions {
    std::string urls; // comma-separated; empty: the daemon serves its own node alone
    std::string tokenFile;
    std::string user;
    std::string passwordFile;
    std::string nkey; // the public key; its seed in nkeySeedFile or KIVEL_NATS_NKEY_SEED
    std::string nkeySeedFile;
    std::string credsFile;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    double heartbeatSeconds = 1.0;

    bool Enabled() const { return !urls.empty(); }
    std::vector<std::string> Servers() const;
    bigtime_t Heartbeat() const { return static_cast<bigtime_t>(heartbeatSeconds * 1e6); }
};

// Adds the options to the daemon's command line; they fill `options` when it is parsed.
void AddNodeOptions(CLI::App& cli, NodeOptions& options);

// The secrets the options point to, read once. Lives as long as the connection that uses it.
struct NatsCredentials {
    std::string token;
    std::string user;
    std::string password;
    std::string nkey;
    std::string nkeySeed;     // from the environment; a seed file is read by the NATS client
    std::string nkeySeedFile;
    std::string credsFile;

    // Which kind is set, for a person: "a token", "user node-a and a password", ...; "none".
    std::string Kind() const;
    ~NatsCredentials();
};

// Reads the secrets `options` name (files, then the environment) into `credentials`, and
// takes them out of the environment, so that no server the daemon starts inherits them, and
// out of the process's first environment block (/proc/PID/environ). False with `problem` when
// a file cannot be read or is open to group or others, or two kinds of credentials are given.
bool ReadCredentials(const NodeOptions& options, NatsCredentials* credentials, std::string* problem);
// Takes the secrets out of the environment as ReadCredentials does, without NATS.
void ForgetSecretEnvironment();

} // namespace kivel::relay::nodes

#endif
