// Infix predicate text (the grammar is in Query.h) to a predicate tree.
#ifndef KIVEL_PLATFORM_STORAGE_QUERY_PARSER_H
#define KIVEL_PLATFORM_STORAGE_QUERY_PARSER_H

#include <memory>
#include <string_view>

#include "Errors.h"
#include "QueryTree.h"

namespace kivel::platform::storage {

// B_BAD_VALUE for any text that is not one whole well-formed predicate within the limits of
// QueryTree.h; `tree` is untouched then. Never reads past `text`.
status_t ParsePredicate(std::string_view text, std::unique_ptr<PredicateNode>& tree);

} // namespace kivel::platform::storage

#endif
