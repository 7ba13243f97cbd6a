/*
 * Builds and recognises the NATS subjects the daemons use, draws and spells request tokens, and
 * packs and reads heartbeats and messages. Writers and readers must agree on each form, as
 * TokenText and ReadToken do. A token from NewWireToken travels as text at the end of a reply
 * subject, where AnswerToken or SplitReplySubject finds it again, while heartbeats carry it as 16
 * raw bytes. What is kept between calls is NewWireToken's store, one for each thread.
 */
#include "NodeWire.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/random.h>

#include "Signature.h"

namespace kivel::relay::nodes {

std::string NodeSubject(const std::string& canonicalNode)
{
    return "kivel.node." + canonicalNode;
}

std::string SignatureToken(const std::string& signature)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * signature.size());
    for (char c : signature) {
        // The cast to unsigned char keeps a byte of 0x80 or more from giving a negative index
        // below. 'K' folds to 'k', 0x6b, and comes out as "6b".
        auto byte = static_cast<unsigned char>(platform::FoldSignatureCase(c));
        token += kDigits[byte >> 4];
        token += kDigits[byte & 0xf];
    }
    return token;
}

std::string NodeLaneSubject(const std::string& canonicalNode, const std::string& signature, size_t lane)
{
    return NodeSubject(canonicalNode) + "." + SignatureToken(signature) + "-" + std::to_string(lane);
}

std::string AnyLaneSubject(const std::string& signature, size_t lane)
{
    return kAnySubjectRoot + SignatureToken(signature) + "-" + std::to_string(lane);
}

namespace {

// <sig>-<k>: pairs of lower-case hex digits, a dash, a lane number; the whole rest of the subject.
bool IsSignatureLane(std::string_view token)
{
    size_t dash = token.find('-');
    // Two digits a byte put the dash at an even place: "6b76-3" has it at 4 and passes, "6b7-3" at
    // 3 and fails. An empty signature or lane number must be refused here, since the searches
    // below find nothing wrong in an empty part.
    if (dash == std::string_view::npos || dash == 0 || dash % 2 != 0 || dash + 1 == token.size())
        return false;
    return token.substr(0, dash).find_first_not_of("0123456789abcdef") == std::string_view::npos
           && token.substr(dash + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

bool IsNodeLaneSubject(const std::string& subject)
{
    // A node name has no dot: a fourth part is a signature's lane.
    constexpr std::string_view kRoot = "kivel.node.";
    if (subject.rfind(kRoot, 0) != 0)
        return false;
    size_t dot = subject.find('.', kRoot.size());
    return dot != std::string::npos && dot > kRoot.size() && IsSignatureLane(std::string_view(subject).substr(dot + 1));
}

bool IsAnyLaneSubject(const std::string& subject)
{
    constexpr std::string_view kRoot = kAnySubjectRoot;
    return subject.rfind(kRoot, 0) == 0 && IsSignatureLane(std::string_view(subject).substr(kRoot.size()));
}

bool IsPlainNodeSubject(const std::string& subject)
{
    constexpr std::string_view kRoot = "kivel.node.";
    return subject.size() > kRoot.size() && subject.rfind(kRoot, 0) == 0
           && subject.find('.', kRoot.size()) == std::string::npos;
}

std::string RosterSubject(const std::string& canonicalNode)
{
    return "kivel.roster." + canonicalNode;
}

std::string StatsSubject(const std::string& canonicalNode)
{
    return "kivel.stats." + canonicalNode;
}

bool IsStatsSubject(const std::string& subject)
{
    constexpr std::string_view kRoot = "kivel.stats.";
    return subject.size() > kRoot.size() && subject.compare(0, kRoot.size(), kRoot) == 0
           && subject.find('.', kRoot.size()) == std::string::npos;
}

WireToken NewWireToken()
{
    // The kernel's random bytes for many tokens at once, a system call for each request being
    // a good part of its sending: each token's bytes are wiped from the store once taken.
    constexpr size_t kStored = 32;
    thread_local uint64 stored[2 * kStored];
    thread_local size_t left = 0;
    if (left == 0) {
        size_t got = 0;
        // getrandom may give fewer bytes than asked for or be interrupted by a signal, so the loop
        // goes on from `got` until all 512 bytes are in.
        while (got < sizeof stored) {
            ssize_t read = ::getrandom(reinterpret_cast<char*>(stored) + got, sizeof stored - got, 0);
            if (read > 0)
                got += static_cast<size_t>(read);
            else if (errno != EINTR)
                std::abort(); // without the kernel's random source no token is unguessable
        }
        left = kStored;
    }
    // Tokens are taken from the end: after a refill `left` goes from 32 to 31, and the token is
    // stored[62] and stored[63].
    --left;
    WireToken token{stored[2 * left], stored[2 * left + 1]};
    stored[2 * left] = stored[2 * left + 1] = 0;
    return token;
}

std::string TokenText(const WireToken& token)
{
    char text[kWireTokenDigits + 1];
    std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, token.high, token.low);
    return text;
}

bool ReadToken(std::string_view text, WireToken* token)
{
    if (text.size() != kWireTokenDigits)
        return false;
    uint64 halves[2] = {0, 0};
    for (size_t i = 0; i < kWireTokenDigits; ++i) {
        char c = text[i];
        uint64 digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint64>(c - 'a' + 10);
        else
            return false;
        // The first 16 digits fill the high half, the rest the low one; "1f" gives 1, then 1 * 16
        // + 15 = 31. `token` is written only once all 32 digits have passed.
        halves[i / 16] = (halves[i / 16] << 4) | digit;
    }
    *token = {halves[0], halves[1]};
    return true;
}

std::string RandomInstance()
{
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, NewWireToken().low);
    return text;
}

std::string ReplyPrefix(const std::string& canonicalNode, const std::string& instance)
{
    return kReplySubjectRoot + canonicalNode + "." + instance;
}

bool AnswerToken(const std::string& subject, const std::string& prefix, WireToken* token)
{
    // The length is compared first, so that the index prefix.size() lies within the subject. It
    // also turns away marks and heartbeats under the same prefix, which end in "m" or "hb".
    return subject.size() == prefix.size() + 1 + kWireTokenDigits && subject.compare(0, prefix.size(), prefix) == 0
           && subject[prefix.size()] == '.' && ReadToken(std::string_view(subject).substr(prefix.size() + 1), token);
}

namespace {

void PutHalf(uint64 half, unsigned char* bytes)
{
    // Most significant byte first, whatever the machine's own order: 0x0102 gives bytes[6] = 1 and
    // bytes[7] = 2.
    for (int i = 7; i >= 0; --i, half >>= 8)
        bytes[i] = static_cast<unsigned char>(half & 0xff);
}

uint64 GetHalf(const unsigned char* bytes)
{
    uint64 half = 0;
    for (int i = 0; i < 8; ++i)
        half = (half << 8) | bytes[i];
    return half;
}

} // namespace

void AddHeartbeatToken(BMessage* heartbeat, const WireToken& token)
{
    unsigned char bytes[16];
    PutHalf(token.high, bytes);
    PutHalf(token.low, bytes + 8);
    heartbeat->AddData(kHeartbeatOpenField, B_RAW_TYPE, bytes, sizeof bytes);
}

bool ReadHeartbeat(const BMessage& message, bigtime_t unsaid, std::vector<WireToken>* tokens, bigtime_t* period)
{
    if (message.what != kHeartbeat)
        return false;
    const void* data;
    ssize_t size;
    for (int32 i = 0; message.FindData(kHeartbeatOpenField, B_RAW_TYPE, i, &data, &size) == B_OK; ++i) {
        // An item of another size is passed over and the rest still count; GetHalf would read past
        // the end of a shorter one.
        if (size != 16)
            continue;
        auto* bytes = static_cast<const unsigned char*>(data);
        tokens->push_back({GetHalf(bytes), GetHalf(bytes + 8)});
    }
    int64 claimed;
    // A claim of 10 µs becomes 50000, and so does a negative one. `unsaid` is handed on as it is,
    // without the clamp.
    if (message.FindInt64(kHeartbeatPeriodField, &claimed) != B_OK)
        *period = unsaid;
    else
        *period = std::clamp<int64>(claimed, kShortestHeartbeatPeriod, kLongestHeartbeatPeriod);
    return true;
}

std::string Flattened(const BMessage& message)
{
    std::string bytes(static_cast<size_t>(message.FlattenedSize()), '\0');
    if (message.Flatten(bytes.data(), static_cast<ssize_t>(bytes.size())) != B_OK)
        return {};
    return bytes;
}

bool Unflattened(const void* data, size_t size, BMessage* message)
{
    return data != nullptr && message->Unflatten(static_cast<const char*>(data), size) == B_OK;
}

std::string RefusedSubject(const std::string& text, const std::string& what)
{
    size_t start = text.find(what + " \"");
    if (start == std::string::npos)
        return "";
    // Skips `what`, the space and the opening quote: 10 + 2 characters for "Publish to", which
    // leaves `start` on the subject's first character.
    start += what.size() + 2;
    size_t end = text.find('"', start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

// Cuts at the last dot, as the prefix has dots of its own, and gives the prefix without that dot,
// the form ReplyPrefix builds. On false, `prefix` and `token` are left as they were.
bool SplitReplySubject(const std::string& subject, std::string* prefix, WireToken* token)
{
    // A token in the one spelling this daemon writes, so that no other subject stands for
    // the request that has it: a request with such a reply subject, once answered, would end
    // the heartbeats of the real one.
    size_t dot = subject.rfind('.');
    if (dot == std::string::npos || !ReadToken(std::string_view(subject).substr(dot + 1), token))
        return false;
    *prefix = subject.substr(0, dot);
    return true;
}

} // namespace kivel::relay::nodes
