// Node names, the one check of them for the daemon, the tools and the tests: which names can
// name a node, their one form in NATS subjects, and the node lists a "ServerNode" (and so a
// description file's META:snode) may hold. Header-only, without the kit: a name is checked the
// same way wherever it is written or read.
//
// A "ServerNode" value is one node name, "*" (any node that runs the server's signature) or a
// list "b,c,d" of names in order of preference.
#ifndef KIVEL_PROTOCOL_NODE_NAMES_H
#define KIVEL_PROTOCOL_NODE_NAMES_H

#include <cstdio>
#include <string>
#include <vector>

#include "RelayProtocol.h"

namespace kivel::relay {

// "ServerNode" for any node that runs the server's signature.
constexpr const char* kAnyNode = "*";
constexpr char kNodeListSeparator = ',';
// The longest list of nodes, separators included: what a description file's META:snode
// holds. A lone name may be longer (an envelope made by hand), up to kMaxNodeNameLength.
constexpr size_t kMaxNodeListLength = 63;

// Whether `node` can name a node: it becomes one part of a NATS subject, so it must not be
// empty, nor longer than kMaxNodeNameLength, nor hold anything NATS gives a meaning to ('.',
// '*', '>', white space, control characters), nor what node lists are made of ('*', ','). It
// is ASCII: names compare regardless of case, and only ASCII letters are folded, so a name
// with other letters would be two nodes in two spellings. False with `problem` saying what is
// wrong, for a person.
inline bool CheckNodeName(const std::string& node, std::string* problem)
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
    for (size_t i = 0; i < node.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(node[i]);
        if (c >= 0x80) {
            char at[64];
            std::snprintf(at, sizeof at, "byte 0x%02x at offset %zu is not", c, i);
            *problem = std::string("a node name is ASCII (letters compare regardless of case in ASCII alone): ") + at;
            return false;
        }
        // In a subject '.' separates parts and '*', '>' are wildcards: any of them would let an
        // envelope widen where its request goes. White space and control bytes end a subject
        // on the wire. '*' alone and ',' between names make node lists.
        if (c == '.' || c == '*' || c == '>' || c == ',' || c <= ' ' || c == 0x7f) {
            *problem = "a node name holds no '.', '*', '>', ',', white space or control characters";
            return false;
        }
    }
    return true;
}

// The one form of a node name in subjects: ASCII letters in lower case, as names compare.
inline std::string CanonicalNodeName(const std::string& node)
{
    std::string canonical = node;
    for (char& c : canonical) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return canonical;
}

// `node` in double quotes, with control characters and bytes past ASCII written as \xNN, so
// that a reason or a log line shows exactly what was asked for.
inline std::string QuotedNodeName(const std::string& node)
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

// Reads a "ServerNode" value: "*" sets `any` and leaves `nodes` empty; otherwise `nodes` gets
// the names as written, in order (one for a lone name), and `any` is false. Each name passes
// CheckNodeName, none is empty or named twice (case aside), and a list of more than one is at
// most kMaxNodeListLength characters in all. False with `problem` (when given) saying why,
// and `nodes` then empty.
inline bool ParseNodeList(const std::string& text, std::vector<std::string>* nodes, bool* any,
                          std::string* problem = nullptr)
{
    nodes->clear();
    *any = false;
    std::string why;
    auto refuse = [&](std::string reason) {
        nodes->clear();
        if (problem != nullptr)
            *problem = std::move(reason);
        return false;
    };
    if (text == kAnyNode) {
        *any = true;
        return true;
    }
    if (text.find(kNodeListSeparator) == std::string::npos) {
        if (!CheckNodeName(text, &why))
            return refuse(why);
        nodes->push_back(text);
        return true;
    }
    if (text.size() > kMaxNodeListLength)
        return refuse("a list of nodes has at most " + std::to_string(kMaxNodeListLength) + " characters, this one "
                      + std::to_string(text.size()));
    std::vector<std::string> canonical;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(kNodeListSeparator, start);
        std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t position = nodes->size() + 1;
        if (name.empty())
            return refuse("name " + std::to_string(position) + " of the list of nodes is empty");
        if (name == kAnyNode)
            return refuse("\"*\" (any node) stands alone, not in a list of nodes");
        if (!CheckNodeName(name, &why))
            return refuse("name " + std::to_string(position) + " of the list of nodes, " + QuotedNodeName(name) + ": "
                          + why);
        std::string folded = CanonicalNodeName(name);
        for (size_t i = 0; i < canonical.size(); ++i) {
            if (canonical[i] == folded)
                return refuse("node " + QuotedNodeName(name) + " is named twice in the list of nodes");
        }
        canonical.push_back(folded);
        nodes->push_back(std::move(name));
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Whether a "ServerNode" is `*` or a list rather than one node's name: whether it holds a
// '*' or a ','. Such a value is read by ParseNodeList, never taken as a name.
inline bool IsNodeChoice(const char* node)
{
    for (const char* c = node; *c != '\0'; ++c) {
        if (*c == '*' || *c == kNodeListSeparator)
            return true;
    }
    return false;
}

} // namespace kivel::relay

#endif
