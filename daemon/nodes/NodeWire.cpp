#include "NodeWire.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kivel::relay::nodes {

namespace {
constexpr const char* kAnswerSuffix = ".a";
}

std::string NodeSubject(const std::string& canonicalNode)
{
    return "kivel.node." + canonicalNode;
}

std::string NodeLaneSubject(const std::string& canonicalNode, size_t lane)
{
    return NodeSubject(canonicalNode) + "." + std::to_string(lane);
}

bool IsNodeLaneSubject(const std::string& subject)
{
    // A node name has no dot: a fourth part is a lane.
    const std::string root = "kivel.node.";
    if (subject.rfind(root, 0) != 0)
        return false;
    size_t dot = subject.find('.', root.size());
    return dot != std::string::npos && dot + 1 < subject.size()
           && subject.find_first_not_of("0123456789", dot + 1) == std::string::npos;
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

std::string ReplyPrefix(const std::string& canonicalNode, const std::string& instance)
{
    return kReplySubjectRoot + canonicalNode + "." + instance;
}

std::string AnswerSubject(const std::string& replySubject)
{
    std::string prefix;
    uint64 token;
    if (replySubject.rfind(kReplySubjectRoot, 0) != 0 || !SplitReplySubject(replySubject, &prefix, &token))
        return replySubject;
    return replySubject + kAnswerSuffix;
}

bool AnswerToken(const std::string& subject, const std::string& prefix, uint64* token)
{
    std::string reply = subject;
    size_t suffix = std::strlen(kAnswerSuffix);
    if (reply.size() > suffix && reply.compare(reply.size() - suffix, suffix, kAnswerSuffix) == 0)
        reply.resize(reply.size() - suffix);
    std::string itsPrefix;
    return SplitReplySubject(reply, &itsPrefix, token) && itsPrefix == prefix;
}

bool ReadHeartbeat(const BMessage& message, bigtime_t unsaid, std::vector<uint64>* tokens, bigtime_t* period)
{
    if (message.what != kHeartbeat)
        return false;
    int64 token;
    for (int32 i = 0; message.FindInt64(kHeartbeatOpenField, i, &token) == B_OK; ++i)
        tokens->push_back(static_cast<uint64>(token));
    int64 claimed;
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
    start += what.size() + 2;
    size_t end = text.find('"', start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

bool SplitReplySubject(const std::string& subject, std::string* prefix, uint64* token)
{
    // A token in the one spelling this daemon writes (std::to_string), so that no other
    // subject ("<prefix>.07") stands for the request that has it: a request with such a reply
    // subject, once answered, would end the heartbeats of the real one.
    size_t dot = subject.rfind('.');
    if (dot == std::string::npos)
        return false;
    const char* digits = subject.data() + dot + 1;
    const char* end = subject.data() + subject.size();
    if (digits == end || (*digits == '0' && end - digits > 1))
        return false;
    uint64 value = 0;
    auto [last, error] = std::from_chars(digits, end, value);
    if (error != std::errc() || last != end)
        return false;
    *prefix = subject.substr(0, dot);
    *token = value;
    return true;
}

} // namespace kivel::relay::nodes
