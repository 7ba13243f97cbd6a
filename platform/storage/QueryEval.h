// Deciding whether one entry of a walk matches a predicate.
//
// The entry's name comes from the directory listing; its attributes are read only when a
// comparison needs them, at most once each. Planning puts, under every && and ||, the side that
// needs no attributes first, so that a predicate that fixes the name reads the attributes of
// only the entries with that name. Evaluation has no side effects, so the order changes nothing
// but the cost.
#ifndef KIVEL_PLATFORM_STORAGE_QUERY_EVAL_H
#define KIVEL_PLATFORM_STORAGE_QUERY_EVAL_H

#include <string>
#include <string_view>
#include <vector>

#include "Errors.h"
#include "QueryTree.h"
#include "SupportDefs.h"

namespace kivel::platform::storage {

// One entry under evaluation. A walker thread keeps one and resets it for every entry, so its
// buffers are reused.
class EntryContext {
public:
    void Reset(const std::string& directory, std::string_view name);

    std::string_view Name() const { return fName; }
    const std::string& Path();

    struct Attr {
        std::string name;
        status_t status = B_OK; // B_OK when the entry has it
        std::string bytes;
        bool typeKnown = false;
        type_code type = 0;
    };
    // The attribute `name` of the entry, read on first use.
    Attr& Attribute(const std::string& name);
    type_code TypeOf(Attr& attr);

private:
    const std::string* fDirectory = nullptr;
    std::string_view fName;
    std::string fPath;
    bool fPathBuilt = false;
    std::vector<Attr> fAttrs;
    size_t fAttrCount = 0;
};

// How evaluation orders each && and || of the tree; done once before a walk.
class PredicatePlan {
public:
    explicit PredicatePlan(const PredicateNode& root);
    bool Matches(EntryContext& entry) const;

private:
    bool Evaluate(const PredicateNode& node, EntryContext& entry) const;
    bool Plan(const PredicateNode& node);

    const PredicateNode& fRoot;
    // The logical nodes whose right side is cheaper and goes first.
    std::vector<const PredicateNode*> fRightFirst;
};

} // namespace kivel::platform::storage

#endif
