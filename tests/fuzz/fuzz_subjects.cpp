// libFuzzer harness for what the relay daemon reads out of NATS subjects: the reply subjects
// that other nodes' requests come with (and that their heartbeats are kept by), the answers'
// subjects and their tokens, the subjects named in a server's refusals, and node names.
//
// The input is "<prefix>\n<subject>" (no newline: the subject alone, against a prefix of the
// daemon's own form). Beyond "no crash, no over-read": a token is read only from the very
// spelling this daemon writes, so that no two subjects stand for one request, and an answer
// comes on the reply subject alone; whatever a refusal names is a part of its text; a node name
// that passes the check makes subjects of exactly its parts, and a list of nodes holds only such
// names, none twice.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "NodeName.h"
#include "NodeWire.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::relay;
using namespace kivel::relay::nodes;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

size_t Parts(const std::string& subject)
{
    size_t parts = 1;
    for (char c : subject)
        parts += c == '.';
    return parts;
}

void CheckReplySubject(const std::string& subject)
{
    std::string prefix;
    WireToken token;
    if (SplitReplySubject(subject, &prefix, &token)) {
        Check(prefix + "." + TokenText(token) == subject);
        WireToken again;
        Check(AnswerToken(subject, prefix, &again) && again == token);
        Check(!AnswerToken(subject + ".a", prefix, &again));
    }
}

void CheckAnswerToken(const std::string& subject, const std::string& prefix)
{
    WireToken token;
    if (!AnswerToken(subject, prefix, &token))
        return;
    Check(subject == prefix + "." + TokenText(token));
}

void CheckRefusal(const std::string& text)
{
    for (const char* what : {"Publish to", "Subscription to"}) {
        std::string named = RefusedSubject(text, what);
        Check(named.find('"') == std::string::npos);
        if (!named.empty())
            Check(text.find(std::string(what) + " \"" + named + "\"") != std::string::npos);
    }
}

// Whatever a list reads as, each of its names could have been written alone.
void CheckNodeList(const std::string& text)
{
    std::vector<std::string> nodes;
    bool any = true;
    std::string problem;
    if (!ParseNodeList(text, &nodes, &any, &problem)) {
        Check(!problem.empty() && nodes.empty());
        return;
    }
    Check(any == (text == kAnyNode) && any == nodes.empty());
    Check(nodes.size() <= 1 || text.size() <= kMaxNodeListLength);
    std::vector<std::string> canonical;
    for (const std::string& node : nodes) {
        Check(CheckNodeName(node, &problem));
        canonical.push_back(CanonicalNodeName(node));
    }
    std::sort(canonical.begin(), canonical.end());
    Check(std::adjacent_find(canonical.begin(), canonical.end()) == canonical.end());
}

void CheckNodeNames(const std::string& node)
{
    std::string quoted = QuotedNodeName(node);
    Check(quoted.size() >= 2 && quoted.front() == '"');
    for (unsigned char c : quoted)
        Check(c >= ' ' && c < 0x7f);

    std::string problem;
    if (!CheckNodeName(node, &problem)) {
        Check(!problem.empty());
        return;
    }
    Check(!node.empty() && node.size() <= kMaxNodeNameLength);
    std::string canonical = CanonicalNodeName(node);
    Check(canonical.size() == node.size() && CanonicalNodeName(canonical) == canonical);
    Check(CheckNodeName(canonical, &problem));
    Check(IsThisNode(node, canonical.c_str()));
    Check(Parts(NodeSubject(canonical)) == 3 && !IsNodeLaneSubject(NodeSubject(canonical)));
    for (size_t lane = 1; lane <= kNodeLanes; ++lane)
        Check(Parts(NodeLaneSubject(canonical, node, lane)) == 4
              && IsNodeLaneSubject(NodeLaneSubject(canonical, node, lane))
              && Parts(AnyLaneSubject(node, lane)) == 3 && IsAnyLaneSubject(AnyLaneSubject(node, lane)));
    Check(Parts(RosterSubject(canonical)) == 3);
    Check(Parts(ReplyPrefix(canonical, "0123abcd")) == 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    CheckNodeNames(input);
    CheckNodeList(input);
    CheckRefusal(input);
    // What NATS hands over is a C string: it ends at the first NUL.
    std::string text = input.substr(0, input.find('\0'));
    std::string prefix = "kivel.reply.b.00000000000000ff";
    std::string subject = text;
    if (size_t newline = text.find('\n'); newline != std::string::npos) {
        prefix = text.substr(0, newline);
        subject = text.substr(newline + 1);
    }
    CheckReplySubject(subject);
    CheckAnswerToken(subject, prefix);
    IsNodeLaneSubject(subject);
    IsAnyLaneSubject(subject);
    IsPlainNodeSubject(subject);
    return 0;
}
