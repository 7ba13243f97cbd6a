// BQuery: find the entries of a volume by their name and attributes.
//
// A predicate is built either by pushing its parts in postfix order (PushAttr, PushString,
// PushOp, ...) or by SetPredicate with infix text. Both make the same predicate:
//
//     PushAttr("BEOS:TYPE"); PushString("application/x-BMessageProtocol"); PushOp(B_EQ);
//     PushAttr("name"); PushString("DemoFactorial"); PushOp(B_EQ); PushOp(B_AND);
//     SetPredicate("(BEOS:TYPE==\"application/x-BMessageProtocol\")&&(name==\"DemoFactorial\")");
//
// Infix text: comparisons `ATTR OP VALUE` joined by `&&`, `||`, `!` and parentheses. OP is one
// of == != < <= > >= and, for strings only, *= (contains), ^= (begins with), $= (ends with).
// ATTR is a bare word (letters, digits and _ : . - / @ +) or a quoted string; "name" is the
// entry's own name. VALUE is a quoted string or a number (decimal or 0x hex integer, or a
// decimal with a fraction or exponent). In quoted strings a backslash takes the next byte as
// it is, except \n, \t and \xHH (two hex digits, not 00). A string followed directly by `i`
// compares ASCII letters without regard to case. Anything else is refused with B_BAD_VALUE.
//
// Strings compare byte for byte with the attribute's bytes up to its first zero byte; nothing
// in a string is a pattern ("*" is just a star). Numbers compare with attributes recorded as
// integers or floating-point numbers of their size. A comparison with an attribute that the
// entry lacks is false; `!` negates it.
//
// Fetch walks the whole volume once, without following symbolic links, and keeps the matching
// entries; GetNextEntry then hands them out in a fixed order: the depth-first order of a walk
// that visits each directory's names sorted by their bytes. A query is not live: later changes
// to the volume are not seen. One object is for one thread at a time; Fetch itself uses a few
// worker threads of its own and has joined them when it returns.
#ifndef KIVEL_PLATFORM_QUERY_H
#define KIVEL_PLATFORM_QUERY_H

#include <memory>

#include <sys/types.h>

#include "Errors.h"
#include "SupportDefs.h"

class BEntry;
class BVolume;

namespace kivel::platform::storage {
struct QueryState;
}

enum query_op {
    B_INVALID_OP = 0,
    B_EQ,
    B_GT,
    B_GE,
    B_LT,
    B_LE,
    B_NE,
    B_CONTAINS,
    B_BEGINS_WITH,
    B_ENDS_WITH,
    B_AND = 0x101,
    B_OR,
    B_NOT,
};

class BQuery {
public:
    BQuery();
    virtual ~BQuery();

    // Forgets the predicate, the volume and any results, so the query can be used anew.
    status_t Clear();

    // Postfix building. Each returns B_OK, or the first building error, which Fetch then
    // reports too: B_BAD_VALUE for a null name or string, or an operator without the operands
    // it needs; B_NOT_ALLOWED once fetched.
    status_t PushAttr(const char* name);
    status_t PushOp(query_op op);
    status_t PushString(const char* value, bool caseInsensitive = false);
    status_t PushInt32(int32 value);
    status_t PushUInt32(uint32 value);
    status_t PushInt64(int64 value);
    status_t PushFloat(float value);
    status_t PushDouble(double value);

    // Replaces the predicate by the infix `expression`; B_BAD_VALUE when it does not parse.
    status_t SetPredicate(const char* expression);
    // The predicate as infix text into `buffer`: B_BAD_VALUE when there is none or it is
    // incomplete, B_NAME_TOO_LONG when `length` cannot hold it and its terminating zero.
    // PredicateLength is that length with the zero, or 0.
    status_t GetPredicate(char* buffer, size_t length);
    size_t PredicateLength();

    status_t SetVolume(const BVolume* volume);

    // Runs the query. B_NO_INIT without a volume or a predicate, B_BAD_VALUE for an
    // incomplete or ill-typed predicate, B_NOT_ALLOWED when already fetched, or the status
    // of opening the volume's root.
    status_t Fetch();
    // The next result into `entry` (a link itself unless `traverse`); B_ENTRY_NOT_FOUND after
    // the last, B_FILE_ERROR before Fetch, B_BAD_VALUE for a null argument.
    status_t GetNextEntry(BEntry* entry, bool traverse = false);
    // Starts the results from the first again.
    status_t Rewind();
    int32 CountEntries();

private:
    BQuery(const BQuery&) = delete;
    BQuery& operator=(const BQuery&) = delete;

    std::unique_ptr<kivel::platform::storage::QueryState> fState;
};

#endif
