/*
 * Turns the daemon's NATS settings into checked credentials and takes the secrets among them out
 * of the environment. AddNodeOptions binds the command line and its variables to a NodeOptions,
 * which parsing fills; ReadCredentials then gathers the secrets from files or the environment into
 * a NatsCredentials and refuses combinations that do not fit together. The environment gives a
 * secret up once: TakeEnvironment erases it while reading, so a second ReadCredentials in the same
 * process finds nothing there. A daemon that joins no NATS calls ForgetSecretEnvironment instead.
 * NatsCredentials overwrites its secrets when it is destroyed.
 */
#include "NodeOptions.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string.h>
#include <sys/stat.h>

namespace kivel::relay::nodes {

namespace {

// Heading under which --help shows these options together.
constexpr const char* kGroup = "Other nodes (NATS)";

// Cuts white space from both ends and leaves it inside: " a b " has start 1 and end 3, so 3
// characters from 1 are kept, "a b". Text of nothing but white space gives "".
std::string Trimmed(std::string text)
{
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    if (start == std::string::npos)
        return "";
    return text.substr(start, end - start + 1);
}

// A URL that carries a user, password or token before its host would put the secret in the
// process list and the log: those come from files or the environment instead.
std::string CheckUrls(const std::string& urls)
{
    // Returns "" for a list that passes, which is what CLI11 takes for success; any other text is
    // shown as the error. An empty list passes too, since getline then yields nothing, and so does
    // one trailing comma, while "a,,b" is refused for its empty middle entry.
    std::stringstream list(urls);
    std::string url;
    while (std::getline(list, url, ',')) {
        url = Trimmed(url);
        if (url.empty())
            return "an empty server in the list";
        size_t scheme = url.find("://");
        size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
        size_t hostEnd = url.find('/', hostStart);
        if (url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart)
                .find('@')
            != std::string::npos)
            return "a server URL carries no credentials (a process list would show them); give them with "
                   "--nats-token-file, --nats-user and --nats-password-file, --nats-nkey-seed-file or "
                   "--nats-creds";
    }
    return "";
}

// A secret in a file that group or others may open is no secret, and a sign of a mistake:
// refused, as ssh refuses such a key, before anything is read from it.
bool CheckSecretFile(const std::string& path, const char* what, std::string* problem)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        *problem = std::string("cannot read the ") + what + " file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Any permission bit for group or others is enough: 0640 leaves 040 under the mask and is
    // refused, 0600 leaves 0 and passes.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // 07777 drops the file type bits that st_mode also carries, so at most four octal digits
        // and the ending zero go into the 8 bytes.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *problem = std::string("the ") + what + " file " + path + " is open to group or others (mode " + mode
                   + "): a secret must be its owner's alone (chmod 600 " + path + ")";
        return false;
    }
    return true;
}

// Reads the whole file and trims it, since an editor usually leaves a newline at the end that
// would otherwise become part of the secret. A file of white space alone counts as empty and is an
// error, so success means a secret that is not empty. ReadCredentials calls CheckSecretFile on the
// path first; this method does not look at the permissions.
bool ReadSecretFile(const std::string& path, const char* what, std::string* secret, std::string* problem)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *problem = std::string("cannot read the ") + what + " file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream content;
    content << in.rdbuf();
    *secret = Trimmed(content.str());
    if (secret->empty()) {
        *problem = std::string("the ") + what + " file " + path + " is empty";
        return false;
    }
    return true;
}

// The secret in `variable`, taken out of the environment. Taking it out of the environment
// does not take it out of the block the process started with, which /proc/PID/environ shows
// to anyone who may read the process's memory there: the entry is overwritten in place.
std::string TakeEnvironment(const char* variable)
{
    const char* value = std::getenv(variable);
    // Copied before the bytes behind `value` are overwritten below; after that the pointer shows
    // only zeros.
    std::string secret = value != nullptr ? value : "";
    if (value != nullptr) {
        size_t nameLength = std::strlen(variable);
        // getenv points just past the '=' of a "NAME=value" entry, so the entry starts one name
        // and one '=' earlier. For KIVEL_NATS_TOKEN, 16 characters long, that is 17 bytes back,
        // and a value "abc" has 17 + 3 = 20 bytes cleared. Should the name not stand there, only
        // the value is cleared.
        char* entry = const_cast<char*>(value) - nameLength - 1;
        if (std::strncmp(entry, variable, nameLength) == 0 && entry[nameLength] == '=')
            ::explicit_bzero(entry, nameLength + 1 + secret.size());
        else
            ::explicit_bzero(const_cast<char*>(value), secret.size());
    }
    ::unsetenv(variable);
    return secret;
}

// Overwrites the characters but leaves the length, so a wiped string is still not empty(): do not
// test it afterwards to learn whether a secret was given. explicit_bzero is used because a
// compiler may drop a plain memset on memory that is not read again.
void Wipe(std::string& secret)
{
    if (!secret.empty())
        ::explicit_bzero(secret.data(), secret.size());
}

} // namespace

std::vector<std::string> NodeOptions::Servers() const
{
    std::vector<std::string> servers;
    std::stringstream list(urls);
    std::string url;
    while (std::getline(list, url, ','))
        if (std::string trimmed = Trimmed(url); !trimmed.empty())
            servers.push_back(trimmed);
    return servers;
}

// CLI11 keeps references to the fields of `options` and writes them while parsing, so `options`
// must outlive the parse. A variable named with envname counts only when its option is not on the
// command line.
void AddNodeOptions(CLI::App& cli, NodeOptions& options)
{
    cli.add_option("--nats", options.urls,
                   "The NATS servers that join this daemon to the daemons of other nodes, comma-separated "
                   "(nats://host:4222,tls://other:4222); without them the daemon serves its own node alone")
        ->type_name("URLS")
        ->envname("KIVEL_NATS_URL")
        ->check([](const std::string& urls) { return CheckUrls(urls); })
        ->group(kGroup);
    cli.add_option("--nats-token-file", options.tokenFile,
                   "A file holding the token NATS asks for (or the token itself in KIVEL_NATS_TOKEN)")
        ->type_name("FILE")
        ->envname("KIVEL_NATS_TOKEN_FILE")
        ->group(kGroup);
    cli.add_option("--nats-user", options.user, "The user this daemon is to NATS; the password comes with "
                                                "--nats-password-file or KIVEL_NATS_PASSWORD")
        ->type_name("NAME")
        ->envname("KIVEL_NATS_USER")
        ->group(kGroup);
    cli.add_option("--nats-password-file", options.passwordFile, "A file holding that user's password")
        ->type_name("FILE")
        ->envname("KIVEL_NATS_PASSWORD_FILE")
        ->group(kGroup);
    cli.add_option("--nats-nkey", options.nkey,
                   "The public NKey this daemon signs in with; its seed comes with --nats-nkey-seed-file or "
                   "KIVEL_NATS_NKEY_SEED")
        ->type_name("PUBLIC_KEY")
        ->envname("KIVEL_NATS_NKEY")
        ->group(kGroup);
    cli.add_option("--nats-nkey-seed-file", options.nkeySeedFile, "A file holding the NKey's seed")
        ->type_name("FILE")
        ->envname("KIVEL_NATS_NKEY_SEED_FILE")
        ->group(kGroup);
    cli.add_option("--nats-creds", options.credsFile, "A NATS credentials file (a user JWT and its NKey seed)")
        ->type_name("FILE")
        ->envname("KIVEL_NATS_CREDS")
        ->group(kGroup);
    // ExistingFile stops the parse when the file is missing; the empty description keeps the
    // validator's own text out of --help. The files of tokens, passwords, seeds and credentials
    // have no such check here, as ReadCredentials reports on them itself.
    cli.add_option("--nats-ca", options.caFile,
                   "Speak TLS with NATS, trusting the certificate authorities in this PEM file")
        ->type_name("FILE")
        ->envname("KIVEL_NATS_CA")
        ->check(CLI::ExistingFile.description(""))
        ->group(kGroup);
    cli.add_option("--nats-cert", options.certFile, "This daemon's client certificate for TLS (PEM)")
        ->type_name("FILE")
        ->envname("KIVEL_NATS_CERT")
        ->check(CLI::ExistingFile.description(""))
        ->group(kGroup);
    cli.add_option("--nats-key", options.keyFile, "The private key of that certificate (PEM)")
        ->type_name("FILE")
        ->envname("KIVEL_NATS_KEY")
        ->check(CLI::ExistingFile.description(""))
        ->group(kGroup);
    // The range is in seconds; NodeOptions::Heartbeat turns it into microseconds, 50,000 at the
    // least and 60,000,000 at the most. The lower bound keeps the period from being zero.
    cli.add_option("--nats-heartbeat", options.heartbeatSeconds,
                   "Seconds between the \"still working\" words for requests from other nodes; a node "
                   "whose daemon says nothing for three of them with a request open is taken for gone")
        ->type_name("SECONDS")
        ->envname("KIVEL_NATS_HEARTBEAT")
        ->capture_default_str()
        ->check(CLI::Range(0.05, 60.0))
        ->group(kGroup);
}

// Names the kind and its public part, never the token, password or seed, so the text can go to a
// log. The order of the tests matters only before ReadCredentials has succeeded, since that lets
// one kind through at most.
std::string NatsCredentials::Kind() const
{
    if (!token.empty())
        return "a token";
    if (!user.empty())
        return "user " + user + " and a password";
    if (!nkey.empty())
        return "the NKey " + nkey;
    if (!credsFile.empty())
        return "the credentials file " + credsFile;
    return "no credentials";
}

// User name, public key and file paths are no secrets and are left to the strings' own
// destructors.
NatsCredentials::~NatsCredentials()
{
    Wipe(token);
    Wipe(password);
    Wipe(nkeySeed);
}

// TakeEnvironment hands back a copy of each secret, which is of no use here and is overwritten at
// once.
void ForgetSecretEnvironment()
{
    for (const char* variable : {"KIVEL_NATS_TOKEN", "KIVEL_NATS_PASSWORD", "KIVEL_NATS_NKEY_SEED"}) {
        std::string secret = TakeEnvironment(variable);
        Wipe(secret);
    }
}

// Works in three steps: take the environment, check every secret file named, then fill
// `credentials` and test that its parts fit together. A file wins over the variable for the same
// secret. On false, `credentials` may be partly filled and must not be used.
bool ReadCredentials(const NodeOptions& options, NatsCredentials* credentials, std::string* problem)
{
    // Taken out of the environment whether used or not: servers started with --launch inherit
    // the daemon's environment.
    std::string envToken = TakeEnvironment("KIVEL_NATS_TOKEN");
    std::string envPassword = TakeEnvironment("KIVEL_NATS_PASSWORD");
    std::string envSeed = TakeEnvironment("KIVEL_NATS_NKEY_SEED");
    // All the files are checked before the first is read. The TLS key is among them though it does
    // not go into `credentials`; the certificate and the authorities' file are public and are not.
    for (const auto& [path, what] : {std::pair{options.tokenFile, "token"}, std::pair{options.passwordFile, "password"},
                                     std::pair{options.nkeySeedFile, "NKey seed"},
                                     std::pair{options.credsFile, "credentials"},
                                     std::pair{options.keyFile, "TLS key"}}) {
        if (!path.empty() && !CheckSecretFile(path, what, problem)) {
            Wipe(envToken);
            Wipe(envPassword);
            Wipe(envSeed);
            return false;
        }
    }

    if (!options.tokenFile.empty()) {
        if (!ReadSecretFile(options.tokenFile, "token", &credentials->token, problem))
            return false;
    } else {
        credentials->token = envToken;
    }
    credentials->user = options.user;
    if (!options.passwordFile.empty()) {
        if (!ReadSecretFile(options.passwordFile, "password", &credentials->password, problem))
            return false;
    } else {
        credentials->password = envPassword;
    }
    credentials->nkey = options.nkey;
    credentials->nkeySeedFile = options.nkeySeedFile;
    // Only the path of a seed file is passed on, so a seed from the environment is dropped when a
    // file is named.
    if (options.nkeySeedFile.empty())
        credentials->nkeySeed = envSeed;
    credentials->credsFile = options.credsFile;
    // `credentials` holds copies of its own, which wiping these strings does not touch.
    Wipe(envToken);
    Wipe(envPassword);
    Wipe(envSeed);

    // A password from the environment counts as well: KIVEL_NATS_PASSWORD set with no user stops
    // here rather than being ignored.
    if (!credentials->password.empty() && credentials->user.empty()) {
        *problem = "a NATS password is given without its user (--nats-user)";
        return false;
    }
    if (!credentials->user.empty() && credentials->password.empty()) {
        *problem = "NATS user " + credentials->user + " has no password (--nats-password-file or KIVEL_NATS_PASSWORD)";
        return false;
    }
    if (!credentials->nkey.empty() && credentials->nkeySeed.empty() && credentials->nkeySeedFile.empty()) {
        *problem = "the NKey " + credentials->nkey + " has no seed (--nats-nkey-seed-file or KIVEL_NATS_NKEY_SEED)";
        return false;
    }
    if (credentials->nkey.empty() && (!credentials->nkeySeed.empty() || !credentials->nkeySeedFile.empty())) {
        *problem = "an NKey seed is given without its public key (--nats-nkey)";
        return false;
    }
    // Each test adds 0 or 1, so a token together with a user makes 2 and is refused, and 0 is
    // allowed for a server that asks for nothing. Password and seed need no place in the sum: the
    // tests above have tied them to a user or an NKey.
    int kinds = !credentials->token.empty() + !credentials->user.empty() + !credentials->nkey.empty()
                + !credentials->credsFile.empty();
    if (kinds > 1) {
        *problem = "give NATS one kind of credentials: a token, a user and password, an NKey or a credentials file";
        return false;
    }
    // True when exactly one of the two is set; both or neither pass.
    if (options.certFile.empty() != options.keyFile.empty()) {
        *problem = "a TLS client certificate needs both --nats-cert and --nats-key";
        return false;
    }
    return true;
}

} // namespace kivel::relay::nodes
