/*
 * Works out this node's name and matches other names against it; kLocalNodeAlias is both the
 * fallback name and an alias that matches on every node.
 */
#include "NodeName.h"

#include <cstdlib>
#include <strings.h>
#include <unistd.h>

#include "RelayProtocol.h"

namespace kivel::relay {

std::string ThisNodeName()
{
    if (const char* configured = std::getenv("KIVEL_NODE"); configured != nullptr && *configured != '\0')
        return configured;
    // Zeroed, with the last byte withheld from gethostname, so a truncated name still ends in
    // zero.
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

} // namespace kivel::relay
