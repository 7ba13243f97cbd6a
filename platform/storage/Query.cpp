/*
 * Collects a predicate and a volume, then finds all matches in one walk and hands them out one by
 * one. The predicate comes from pushes or from a parsed expression, both kept in the same builder.
 * Fetch needs both parts and runs to the end before it returns; from then on the setters answer
 * B_NOT_ALLOWED until Clear. GetNextEntry, Rewind and CountEntries work on the stored results, so
 * they need a successful Fetch first.
 */
#include "Query.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Entry.h"
#include "QueryEval.h"
#include "QueryParser.h"
#include "QueryTree.h"
#include "StorageAccess.h"
#include "Volume.h"
#include "Walker.h"

namespace storage = kivel::platform::storage;

namespace kivel::platform::storage {

struct QueryState {
    PredicateBuilder predicate;
    std::string root; // of the volume; empty when none is set
    // Set by a successful Fetch; it locks the predicate and the volume, so the results keep
    // matching them.
    bool fetched = false;
    std::vector<std::string> results;
    // Index of the result that GetNextEntry hands out next.
    size_t next = 0;
};

} // namespace kivel::platform::storage

BQuery::BQuery() : fState(std::make_unique<storage::QueryState>()) {}

BQuery::~BQuery() = default;

// Replaces the whole state, so predicate, volume and results go together and the query can be
// built anew.
status_t BQuery::Clear()
{
    *fState = storage::QueryState();
    return B_OK;
}

status_t BQuery::PushAttr(const char* name)
{
    if (fState->fetched)
        return B_NOT_ALLOWED;
    return fState->predicate.PushAttr(name);
}

status_t BQuery::PushOp(query_op op)
{
    if (fState->fetched)
        return B_NOT_ALLOWED;
    return fState->predicate.PushOp(op);
}

status_t BQuery::PushString(const char* value, bool caseInsensitive)
{
    if (fState->fetched)
        return B_NOT_ALLOWED;
    if (value == nullptr)
        return fState->predicate.Reject(B_BAD_VALUE);
    return fState->predicate.PushValue(storage::StringValue{value, caseInsensitive});
}

status_t BQuery::PushInt32(int32 value)
{
    return PushInt64(value);
}

status_t BQuery::PushUInt32(uint32 value)
{
    // An int64 holds the full uint32 range, so 4294967295 stays positive.
    return PushInt64(value);
}

status_t BQuery::PushInt64(int64 value)
{
    if (fState->fetched)
        return B_NOT_ALLOWED;
    return fState->predicate.PushValue(value);
}

status_t BQuery::PushFloat(float value)
{
    // Widening is exact, so 0.1f is pushed as about 0.100000001 and not as the double 0.1.
    return PushDouble(value);
}

status_t BQuery::PushDouble(double value)
{
    if (fState->fetched)
        return B_NOT_ALLOWED;
    // Infinities and NaN are refused; a NaN would not even equal itself in a comparison.
    if (!std::isfinite(value))
        return fState->predicate.Reject(B_BAD_VALUE);
    return fState->predicate.PushValue(value);
}

status_t BQuery::SetPredicate(const char* expression)
{
    if (fState->fetched)
        return B_NOT_ALLOWED;
    if (expression == nullptr)
        return B_BAD_VALUE;
    // Parsed into a local tree first, so a faulty expression leaves the earlier predicate in
    // place.
    std::unique_ptr<storage::PredicateNode> tree;
    if (status_t status = storage::ParsePredicate(expression, tree); status != B_OK)
        return status;
    fState->predicate.SetTree(std::move(tree));
    return B_OK;
}

status_t BQuery::GetPredicate(char* buffer, size_t length)
{
    if (buffer == nullptr)
        return B_BAD_VALUE;
    const storage::PredicateNode* tree = fState->predicate.Tree();
    if (tree == nullptr)
        return B_BAD_VALUE;
    // Printed from the tree, so the text may differ in form from what SetPredicate was given.
    std::string text = storage::PrintPredicate(*tree);
    // The terminator counts: a text of 10 characters needs a length of 11, which is what
    // PredicateLength returns.
    if (text.size() + 1 > length)
        return B_NAME_TOO_LONG;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return B_OK;
}

size_t BQuery::PredicateLength()
{
    const storage::PredicateNode* tree = fState->predicate.Tree();
    return tree != nullptr ? storage::PrintPredicate(*tree).size() + 1 : 0;
}

status_t BQuery::SetVolume(const BVolume* volume)
{
    if (fState->fetched)
        return B_NOT_ALLOWED;
    const char* root = volume != nullptr ? storage::VolumeAccess::Root(*volume) : nullptr;
    if (root == nullptr)
        return B_BAD_VALUE;
    // Copied into the state, so the caller's volume need not outlive this call.
    fState->root = root;
    return B_OK;
}

status_t BQuery::Fetch()
{
    if (fState->fetched)
        return B_NOT_ALLOWED;
    if (fState->root.empty() || fState->predicate.IsEmpty())
        return B_NO_INIT;
    const storage::PredicateNode* tree = fState->predicate.Tree();
    // Something was pushed, but it does not make up a tree.
    if (tree == nullptr)
        return B_BAD_VALUE;

    // The walk calls the plan through a reference, possibly from several threads at once, so
    // Matches must allow that and the plan must live until WalkTree returns.
    storage::PredicatePlan plan(*tree);
    std::vector<std::string> results;
    status_t status = storage::WalkTree(fState->root, storage::DefaultWalkThreads(),
                                        [&plan](storage::EntryContext& entry) { return plan.Matches(entry); },
                                        results);
    if (status != B_OK)
        return status;
    // The state changes after the walk has succeeded, so a failed Fetch leaves the query unlocked
    // and can be repeated.
    fState->results = std::move(results);
    fState->next = 0;
    fState->fetched = true;
    return B_OK;
}

status_t BQuery::GetNextEntry(BEntry* entry, bool traverse)
{
    if (entry == nullptr)
        return B_BAD_VALUE;
    if (!fState->fetched)
        return B_FILE_ERROR;
    if (fState->next >= fState->results.size())
        return B_ENTRY_NOT_FOUND;
    // The index moves on before the entry is set, so a result that cannot be set is not handed out
    // again.
    const std::string& path = fState->results[fState->next++];
    // Following a link needs a look-up on disk. Without it the found path is taken over unchecked,
    // so the entry may have vanished since the walk.
    if (traverse)
        return entry->SetTo(path.c_str(), true);
    storage::EntryAccess::SetResolved(*entry, path);
    return entry->InitCheck();
}

status_t BQuery::Rewind()
{
    if (!fState->fetched)
        return B_FILE_ERROR;
    // Goes back over the same results; the volume is not searched again.
    fState->next = 0;
    return B_OK;
}

int32 BQuery::CountEntries()
{
    if (!fState->fetched)
        return B_FILE_ERROR;
    // The total found, whatever GetNextEntry has handed out already.
    return static_cast<int32>(fState->results.size());
}
