// libFuzzer harness for the infix predicate parser: query text comes from users and scripts.
//
// Beyond "no crash, no over-read, no runaway recursion": a refused text leaves the tree it was
// given untouched, and an accepted one prints to text that parses to a tree printing the same.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "QueryParser.h"
#include "QueryTree.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kivel::platform::storage;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto sentinel = MakeComparison(B_EQ, "kept", Literal{int64(7)});
    PredicateNode* before = sentinel.get();
    if (ParsePredicate(text, sentinel) != B_OK) {
        Check(sentinel.get() == before);
        return 0;
    }
    Check(sentinel && sentinel->depth <= kMaxPredicateDepth && sentinel->nodes <= kMaxPredicateNodes);
    std::string printed = PrintPredicate(*sentinel);
    std::unique_ptr<PredicateNode> again;
    Check(ParsePredicate(printed, again) == B_OK);
    Check(PrintPredicate(*again) == printed);
    return 0;
}
