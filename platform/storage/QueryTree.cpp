/*
 * Builds predicate trees within fixed limits and prints them back as infix text. MakeComparison
 * and MakeLogical create the nodes, and the latter tracks depth and node count so that no join
 * exceeds the limits. PredicateBuilder runs a postfix stack on top of them: operands are pushed
 * first, and PushOp replaces the topmost ones with a subtree until a single tree is left. The
 * first error sticks and hides the result until Clear or SetTree. PrintPredicate brackets every
 * node, so the text does not rely on operator precedence.
 */
#include "QueryTree.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kivel::platform::storage {

// A range test: the comparison operators must stay contiguous in query_op, from B_EQ to
// B_ENDS_WITH.
bool IsComparison(query_op op)
{
    return op >= B_EQ && op <= B_ENDS_WITH;
}

bool IsStringOnly(query_op op)
{
    return op == B_CONTAINS || op == B_BEGINS_WITH || op == B_ENDS_WITH;
}

bool IsWellTyped(const PredicateNode& node)
{
    bool isString = std::holds_alternative<StringValue>(node.value);
    if (!isString && (IsStringOnly(node.op) || node.attr == kNameAttr))
        return false;
    return true;
}

std::unique_ptr<PredicateNode> MakeComparison(query_op op, std::string attr, Literal value)
{
    auto node = std::make_unique<PredicateNode>();
    node->op = op;
    node->attr = std::move(attr);
    node->value = std::move(value);
    return node;
}

// The left child must not be null; the right is null for B_NOT. Both are taken over even on
// failure, so a refused join destroys them. Joining children of depth 3 and 1 gives depth 4, and
// the node count is one more than the sum of theirs.
std::unique_ptr<PredicateNode> MakeLogical(query_op op, std::unique_ptr<PredicateNode> left,
                                           std::unique_ptr<PredicateNode> right)
{
    int depth = left->depth;
    size_t nodes = 1 + left->nodes;
    if (right) {
        depth = std::max(depth, right->depth);
        nodes += right->nodes;
    }
    if (depth + 1 > kMaxPredicateDepth || nodes > kMaxPredicateNodes)
        return nullptr;
    auto node = std::make_unique<PredicateNode>();
    node->op = op;
    node->left = std::move(left);
    node->right = std::move(right);
    node->depth = depth + 1;
    node->nodes = nodes;
    return node;
}

// Keeps only the first error for Error(), but returns the one passed in, so each caller sees its
// own failure.
status_t PredicateBuilder::Reject(status_t status)
{
    if (fError == B_OK)
        fError = status;
    return status;
}

status_t PredicateBuilder::PushAttr(const char* name)
{
    if (name == nullptr || *name == '\0')
        return Reject(B_BAD_VALUE);
    // Limits the items waiting on the stack to 8192, so pushes that are never joined cannot grow
    // it without end.
    if (fStack.size() >= 2 * kMaxPredicateNodes)
        return Reject(B_BAD_VALUE);
    fStack.emplace_back(Attr{name});
    return B_OK;
}

status_t PredicateBuilder::PushValue(Literal value)
{
    if (fStack.size() >= 2 * kMaxPredicateNodes)
        return Reject(B_BAD_VALUE);
    fStack.emplace_back(std::move(value));
    return B_OK;
}

// Pushing size, 5, B_GT, name, "a", B_EQ, B_AND takes the stack through 1, 2, 1, 2, 3, 2 and 1
// items, ending with the finished tree. Operand kinds are checked by position, so a value pushed
// before its attribute is refused.
status_t PredicateBuilder::PushOp(query_op op)
{
    if (IsComparison(op)) {
        // The attribute comes first, then the value it is compared with.
        size_t size = fStack.size();
        if (size < 2 || !std::holds_alternative<Attr>(fStack[size - 2])
            || !std::holds_alternative<Literal>(fStack[size - 1]))
            return Reject(B_BAD_VALUE);
        auto node = MakeComparison(op, std::move(std::get<Attr>(fStack[size - 2]).name),
                                   std::move(std::get<Literal>(fStack[size - 1])));
        if (!IsWellTyped(*node))
            return Reject(B_BAD_VALUE);
        // The two items have been moved from by now; dropping them makes room for the node that
        // replaces them.
        fStack.resize(size - 2);
        fStack.emplace_back(std::move(node));
        return B_OK;
    }
    using Tree = std::unique_ptr<PredicateNode>;
    if (op == B_NOT) {
        if (fStack.empty() || !std::holds_alternative<Tree>(fStack.back()))
            return Reject(B_BAD_VALUE);
        Tree joined = MakeLogical(op, std::move(std::get<Tree>(fStack.back())), nullptr);
        if (!joined)
            return Reject(B_BAD_VALUE);
        fStack.back() = std::move(joined);
        return B_OK;
    }
    if (op == B_AND || op == B_OR) {
        size_t size = fStack.size();
        if (size < 2 || !std::holds_alternative<Tree>(fStack[size - 2])
            || !std::holds_alternative<Tree>(fStack[size - 1]))
            return Reject(B_BAD_VALUE);
        Tree joined = MakeLogical(op, std::move(std::get<Tree>(fStack[size - 2])),
                                  std::move(std::get<Tree>(fStack[size - 1])));
        if (!joined)
            return Reject(B_BAD_VALUE);
        fStack.resize(size - 2);
        fStack.emplace_back(std::move(joined));
        return B_OK;
    }
    return Reject(B_BAD_VALUE);
}

void PredicateBuilder::SetTree(std::unique_ptr<PredicateNode> tree)
{
    Clear();
    fStack.emplace_back(std::move(tree));
}

void PredicateBuilder::Clear()
{
    fStack.clear();
    fError = B_OK;
}

// The builder keeps ownership, and Clear or SetTree frees the tree. A lone attribute or value, or
// two unjoined trees, gives null.
const PredicateNode* PredicateBuilder::Tree() const
{
    if (fError != B_OK || fStack.size() != 1)
        return nullptr;
    const auto* tree = std::get_if<std::unique_ptr<PredicateNode>>(&fStack.front());
    return tree != nullptr ? tree->get() : nullptr;
}

namespace {

// Must agree with the characters the parser takes in a bare name: one allowed only here would
// print names that do not parse back. None of them starts an operator, so no space is needed
// between name and operator.
bool IsBareChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || std::strchr("_:.-/@+", c) != nullptr;
}

void AppendQuoted(std::string& out, const std::string& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // The unsigned loop variable matters: with a signed char, bytes above 0x7f would be negative,
    // pass the control-character test and index kHex out of range. As it is, they are copied
    // unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            // Always two digits, as the parser expects: a newline, 0x0a, is written as \x0a.
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

const char* OpText(query_op op)
{
    switch (op) {
    case B_EQ: return "==";
    case B_NE: return "!=";
    case B_GT: return ">";
    case B_GE: return ">=";
    case B_LT: return "<";
    case B_LE: return "<=";
    case B_CONTAINS: return "*=";
    case B_BEGINS_WITH: return "^=";
    case B_ENDS_WITH: return "$=";
    case B_AND: return "&&";
    case B_OR: return "||";
    default: return "?";
    }
}

// For a==1 && !b=="x" the output is ((a==1)&&(!(b=="x"))). Recursion goes as deep as the tree,
// which MakeLogical keeps within the depth limit.
void Print(const PredicateNode& node, std::string& out)
{
    out.push_back('(');
    if (IsComparison(node.op)) {
        bool bare = !node.attr.empty();
        for (unsigned char c : node.attr)
            bare = bare && IsBareChar(c);
        if (bare)
            out.append(node.attr);
        else
            AppendQuoted(out, node.attr);
        out.append(OpText(node.op));
        if (const auto* text = std::get_if<StringValue>(&node.value)) {
            AppendQuoted(out, text->text);
            // Written directly after the closing quote, the only place where the parser recognises
            // it.
            if (text->caseInsensitive)
                out.push_back('i');
        } else if (const auto* integer = std::get_if<int64>(&node.value)) {
            out.append(std::to_string(*integer));
        } else {
            char number[40];
            // 17 significant digits are enough to read back exactly the same double, and the
            // longest such text fits easily in 40 bytes.
            std::snprintf(number, sizeof number, "%.17g", std::get<double>(node.value));
            out.append(number);
            // Keep it a floating-point number when read back.
            if (std::strpbrk(number, ".eE") == nullptr)
                out.append(".0");
        }
    } else if (node.op == B_NOT) {
        out.push_back('!');
        Print(*node.left, out);
    } else {
        Print(*node.left, out);
        out.append(OpText(node.op));
        Print(*node.right, out);
    }
    out.push_back(')');
}

} // namespace

std::string PrintPredicate(const PredicateNode& node)
{
    std::string out;
    Print(node, out);
    return out;
}

} // namespace kivel::platform::storage
