// The predicate of a query as a tree, built from postfix pushes or from infix text, and printed
// back as infix text.
#ifndef KIVEL_PLATFORM_STORAGE_QUERY_TREE_H
#define KIVEL_PLATFORM_STORAGE_QUERY_TREE_H

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Errors.h"
#include "Query.h"
#include "SupportDefs.h"

namespace kivel::platform::storage {

// Limits on what a caller or a text can make us build: the tree is walked recursively (to
// evaluate, print and free it), so its depth must stay well within any thread's stack.
inline constexpr int kMaxPredicateDepth = 64;
inline constexpr size_t kMaxPredicateNodes = 4096;
inline constexpr size_t kMaxPredicateText = 64 * 1024;

// The pseudo-attribute that stands for the entry's own name.
inline constexpr char kNameAttr[] = "name";

struct StringValue {
    std::string text; // no zero bytes
    bool caseInsensitive = false;
};

using Literal = std::variant<StringValue, int64, double>;

struct PredicateNode {
    query_op op = B_INVALID_OP; // a comparison, or B_AND, B_OR, B_NOT
    // Comparisons:
    std::string attr;
    Literal value;
    // B_AND and B_OR have both children, B_NOT only `left`.
    std::unique_ptr<PredicateNode> left;
    std::unique_ptr<PredicateNode> right;
    int depth = 1;       // of the subtree rooted here
    size_t nodes = 1;    // in the subtree rooted here
};

bool IsComparison(query_op op);
bool IsStringOnly(query_op op); // B_CONTAINS, B_BEGINS_WITH, B_ENDS_WITH

// Whether a comparison means anything: string-only operators need a string, "name" is a string.
bool IsWellTyped(const PredicateNode& node);

// Postfix building: a stack of attribute names, values and finished subtrees.
class PredicateBuilder {
public:
    status_t PushAttr(const char* name);
    status_t PushValue(Literal value);
    status_t PushOp(query_op op);
    // Replaces everything with one finished tree.
    void SetTree(std::unique_ptr<PredicateNode> tree);
    void Clear();

    // Records a caller's error (a null string, say) as the building error; returns it.
    status_t Reject(status_t status);
    // The first building error, or B_OK.
    status_t Error() const { return fError; }
    bool IsEmpty() const { return fStack.empty() && fError == B_OK; }
    // The finished predicate, or null when the stack holds anything else than one tree.
    const PredicateNode* Tree() const;

private:
    struct Attr {
        std::string name;
    };
    using Item = std::variant<Attr, Literal, std::unique_ptr<PredicateNode>>;

    std::vector<Item> fStack;
    status_t fError = B_OK;
};

// A node joining `left` (and `right`), with depth and size checked against the limits; null on
// passing them.
std::unique_ptr<PredicateNode> MakeLogical(query_op op, std::unique_ptr<PredicateNode> left,
                                           std::unique_ptr<PredicateNode> right);
std::unique_ptr<PredicateNode> MakeComparison(query_op op, std::string attr, Literal value);

// The infix text of a tree, which SetPredicate parses back to the same tree.
std::string PrintPredicate(const PredicateNode& node);

} // namespace kivel::platform::storage

#endif
