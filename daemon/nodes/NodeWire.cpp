#include "NodeWire.h"

#include <cerrno>
#include <cstdlib>

namespace kivel::relay::nodes {

std::string NodeSubject(const std::string& canonicalNode)
{
    return "kivel.node." + canonicalNode;
}

std::string RosterSubject(const std::string& canonicalNode)
{
    return "kivel.roster." + canonicalNode;
}

std::string ReplyPrefix(const std::string& canonicalNode, const std::string& instance)
{
    return kReplySubjectRoot + canonicalNode + "." + instance;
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

bool SplitReplySubject(const std::string& subject, std::string* prefix, uint64* token)
{
    size_t dot = subject.rfind('.');
    if (dot == std::string::npos || dot + 1 >= subject.size())
        return false;
    const char* digits = subject.c_str() + dot + 1;
    if (*digits < '0' || *digits > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(digits, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *prefix = subject.substr(0, dot);
    *token = value;
    return true;
}

} // namespace kivel::relay::nodes
