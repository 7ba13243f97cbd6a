#include "NodeName.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <unistd.h>

#include "RelayProtocol.h"

namespace kivel::relay {

std::string ThisNodeName()
{
    if (const char* configured = std::getenv("KIVEL_NODE"); configured != nullptr && *configured != '\0')
        return configured;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return kLocalNodeAlias;
    return host;
}

bool IsThisNode(const std::string& thisNode, const char* node)
{
    if (node == nullptr || *node == '\0')
        return false;
    return strcasecmp(node, thisNode.c_str()) == 0 || strcasecmp(node, kLocalNodeAlias) == 0;
}

bool CheckNodeName(const std::string& node, std::string* problem)
{
    if (node.empty()) {
        *problem = "a node name is not empty";
        return false;
    }
    if (node.size() > kMaxNodeNameLength) {
        *problem = "a node name has at most " + std::to_string(kMaxNodeNameLength) + " bytes, this one "
                   + std::to_string(node.size());
        return false;
    }
    for (unsigned char c : node) {
        // In a subject '.' separates parts and '*', '>' are wildcards: any of them would let an
        // envelope widen where its request goes. White space and control bytes end a subject
        // on the wire.
        if (c == '.' || c == '*' || c == '>' || c <= ' ' || c == 0x7f) {
            *problem = "a node name holds no '.', '*', '>', white space or control characters";
            return false;
        }
    }
    return true;
}

std::string CanonicalNodeName(const std::string& node)
{
    std::string canonical = node;
    for (char& c : canonical) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return canonical;
}

std::string QuotedNodeName(const std::string& node)
{
    // A name of a megabyte is quoted by its start: enough to recognise it.
    constexpr size_t kShown = 64;
    std::string quoted = "\"";
    for (unsigned char c : node.substr(0, kShown)) {
        if (c < ' ' || c >= 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    quoted += "\"";
    if (node.size() > kShown)
        quoted += "... (" + std::to_string(node.size()) + " bytes)";
    return quoted;
}

} // namespace kivel::relay
