// The recorded type codes of a node's attributes.
//
// Extended attributes have no type, so the kit keeps one small bookkeeping xattr per node,
// "user.kivel.types", with one line per typed attribute: the type code and the name, as in
// "MIMS BEOS:TYPE". A code of four printable characters is written as them, any other as 0x and
// eight hex digits; '%' and newlines in names are written %25 and %0A. Attributes of
// B_STRING_TYPE have no line, so a value written by any other tool reads as a string, and a
// node whose attributes are all strings has no bookkeeping at all. Lines that do not parse are
// ignored. Two processes that change the types of one node at the very same moment may lose one
// of the changes; the values themselves are never lost.
#ifndef KIVEL_PLATFORM_STORAGE_ATTR_TYPES_H
#define KIVEL_PLATFORM_STORAGE_ATTR_TYPES_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Errors.h"
#include "SupportDefs.h"
#include "Xattr.h"

namespace kivel::platform::storage {

class TypeMap {
public:
    static TypeMap Parse(std::string_view text);
    std::string Format() const;

    // B_STRING_TYPE for a name without a line.
    type_code Find(std::string_view name) const;
    // Records `type` for `name` (B_STRING_TYPE removes the line); whether anything changed.
    bool Set(std::string_view name, type_code type);
    bool empty() const { return fEntries.empty(); }

private:
    std::vector<std::pair<std::string, type_code>> fEntries;
};

// The recorded type of attribute `name` of `target`; B_STRING_TYPE when none is recorded or the
// bookkeeping cannot be read.
type_code RecordedType(XattrTarget target, std::string_view name);
// Records `type` for attribute `name`, rewriting the bookkeeping only when it changes.
status_t RecordType(XattrTarget target, std::string_view name, type_code type);

} // namespace kivel::platform::storage

#endif
