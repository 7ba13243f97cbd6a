// The forms of "ServerNode" besides one node's name.
#ifndef KIVEL_PROTOCOL_NODE_NAMES_H
#define KIVEL_PROTOCOL_NODE_NAMES_H

#include <string>
#include <vector>

namespace kivel::relay {

// "*": any node that runs the server's signature.
constexpr const char* kAnyNode = "*";
// What separates the nodes of a list "b,c,d", in order of preference.
constexpr char kNodeListSeparator = ',';

// Reads "ServerNode" as `*` (`any` true, `nodes` empty) or as a list of at least one name
// (`nodes` in order, each name as written; `any` false). False for an empty text, an empty
// name in a list (",b", "b,,c", "b,"), or `*` among other names. One name alone is a list of
// one; whether each name can name a node is checked apart.
inline bool ParseNodeList(const std::string& text, std::vector<std::string>* nodes, bool* any)
{
    nodes->clear();
    *any = false;
    if (text == kAnyNode) {
        *any = true;
        return true;
    }
    if (text.empty())
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(kNodeListSeparator, start);
        std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name.empty() || name == kAnyNode) {
            nodes->clear();
            return false;
        }
        nodes->push_back(std::move(name));
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Whether "ServerNode" is `*` or a list rather than one node's name.
inline bool IsNodeChoice(const char* node)
{
    for (const char* c = node; *c != '\0'; ++c)
        if (*c == '*' || *c == kNodeListSeparator)
            return true;
    return false;
}

} // namespace kivel::relay

#endif
