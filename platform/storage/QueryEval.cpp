/*
 * Decides whether a directory entry satisfies a predicate tree by walking the tree recursively
 * over a cache of that entry's attributes. A PredicatePlan is built once from the tree and notes
 * the && and || nodes that should try their right side first. Matches then evaluates the tree
 * against an EntryContext, which Reset must first have pointed at the current entry. A comparison
 * takes its subject from the entry's name or from a cached attribute, reads it as text or as a
 * number, and applies the operator. The cache belongs to the context, so comparisons on the same
 * attribute share one read.
 */
#include "QueryEval.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "AttrTypes.h"
#include "PathUtil.h"
#include "TypeConstants.h"
#include "Xattr.h"

namespace kivel::platform::storage {

// Neither argument is copied, so the directory string and the bytes behind the name must stay
// alive and unchanged until the next Reset. Zeroing the count forgets the cached attributes but
// keeps their slots and string buffers.
void EntryContext::Reset(const std::string& directory, std::string_view name)
{
    fDirectory = &directory;
    fName = name;
    fPathBuilt = false;
    fAttrCount = 0;
}

const std::string& EntryContext::Path()
{
    if (!fPathBuilt) {
        fPath.assign(*fDirectory);
        // The separator is added only where it is missing: "/data" and "a" give "/data/a", while
        // the root "/" gives "/a" without a doubled slash.
        if (fPath.empty() || fPath.back() != '/')
            fPath.push_back('/');
        fPath.append(fName);
        fPathBuilt = true;
    }
    return fPath;
}

// A failed read is cached with its status too, so a missing attribute costs one attempt per entry.
// The bytes count only while status is B_OK. The reference points into a vector and may dangle
// once a later call adds a slot.
EntryContext::Attr& EntryContext::Attribute(const std::string& name)
{
    for (size_t i = 0; i < fAttrCount; ++i) {
        if (fAttrs[i].name == name)
            return fAttrs[i];
    }
    if (fAttrCount == fAttrs.size())
        fAttrs.emplace_back();
    Attr& attr = fAttrs[fAttrCount++];
    attr.name = name;
    // A reused slot still holds the type found for an earlier entry; clearing the flag makes
    // TypeOf look it up again.
    attr.typeKnown = false;
    std::string xattrName;
    attr.status = XattrNameOf(name.c_str(), xattrName);
    if (attr.status == B_OK) {
        // By path and without following a final link: a link is an entry of its own, and the
        // walk never leaves the volume through one.
        attr.status = ReadXattr({-1, Path().c_str()}, xattrName, attr.bytes);
    }
    return attr;
}

// Kept apart from reading the bytes because only numeric comparisons need the type; string
// comparisons skip this lookup.
type_code EntryContext::TypeOf(Attr& attr)
{
    if (!attr.typeKnown) {
        attr.type = RecordedType({-1, Path().c_str()}, attr.name);
        attr.typeKnown = true;
    }
    return attr.type;
}

namespace {

unsigned char Fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Bytes compare as unsigned, so those above 0x7f sort after ASCII. If one text is a prefix of the
// other, the shorter comes first: "ab" against "abc" gives -1.
int CompareBytes(std::string_view a, std::string_view b, bool fold)
{
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (fold) {
            x = Fold(x);
            y = Fold(y);
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool Contains(std::string_view haystack, std::string_view needle, bool fold)
{
    if (needle.size() > haystack.size())
        return false;
    // An empty needle matches at start 0, even in an empty haystack.
    for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
        if (CompareBytes(haystack.substr(start, needle.size()), needle, fold) == 0)
            return true;
    }
    return false;
}

bool Holds(query_op op, int order)
{
    switch (op) {
    case B_EQ: return order == 0;
    case B_NE: return order != 0;
    case B_GT: return order > 0;
    case B_GE: return order >= 0;
    case B_LT: return order < 0;
    case B_LE: return order <= 0;
    default: return false;
    }
}

bool CompareString(query_op op, std::string_view subject, const StringValue& value)
{
    bool fold = value.caseInsensitive;
    switch (op) {
    case B_CONTAINS: return Contains(subject, value.text, fold);
    case B_BEGINS_WITH:
        return subject.size() >= value.text.size()
               && CompareBytes(subject.substr(0, value.text.size()), value.text, fold) == 0;
    // The length test must come first: with a longer text the subtraction would wrap around and
    // substr would throw.
    case B_ENDS_WITH:
        return subject.size() >= value.text.size()
               && CompareBytes(subject.substr(subject.size() - value.text.size()), value.text, fold) == 0;
    default: return Holds(op, CompareBytes(subject, value.text, fold));
    }
}

// An attribute's value as a number, by its recorded type; false for any other type or a value
// of the wrong size.
struct Number {
    bool floating = false;
    __int128 integer = 0;
    long double real = 0;
};

template <typename T>
bool Decode(const std::string& bytes, Number& number)
{
    if (bytes.size() != sizeof(T))
        return false;
    T value;
    // Copied rather than cast, since the string's buffer need not be aligned for T.
    std::memcpy(&value, bytes.data(), sizeof(T));
    if constexpr (std::is_floating_point_v<T>) {
        number.floating = true;
        number.real = value;
    } else {
        number.integer = value;
    }
    return true;
}

bool DecodeNumber(type_code type, const std::string& bytes, Number& number)
{
    switch (type) {
    case B_INT8_TYPE: return Decode<int8>(bytes, number);
    case B_UINT8_TYPE: return Decode<uint8>(bytes, number);
    case B_INT16_TYPE: return Decode<int16>(bytes, number);
    case B_UINT16_TYPE: return Decode<uint16>(bytes, number);
    case B_INT32_TYPE: return Decode<int32>(bytes, number);
    case B_UINT32_TYPE: return Decode<uint32>(bytes, number);
    case B_INT64_TYPE:
    case B_OFF_T_TYPE:
    case B_SSIZE_T_TYPE:
    case B_TIME_TYPE: return Decode<int64>(bytes, number);
    case B_UINT64_TYPE:
    case B_SIZE_T_TYPE: return Decode<uint64>(bytes, number);
    case B_FLOAT_TYPE: return Decode<float>(bytes, number);
    case B_DOUBLE_TYPE: return Decode<double>(bytes, number);
    default: return false;
    }
}

bool CompareNumber(query_op op, const Number& subject, const Literal& value)
{
    int order;
    // __int128 covers the ranges of both int64 and uint64, so a uint64 attribute of
    // 18446744073709551615 is greater than the literal -1; in 64 bits the two would look equal.
    if (const auto* integer = std::get_if<int64>(&value); integer != nullptr && !subject.floating) {
        order = subject.integer < *integer ? -1 : (subject.integer > *integer ? 1 : 0);
    } else {
        // Both sides are widened, so a float attribute holding 0.1f, about 0.1000000015, is
        // greater than the literal 0.1 and does not equal it.
        long double left = subject.floating ? subject.real : static_cast<long double>(subject.integer);
        long double right = integer != nullptr ? static_cast<long double>(*integer)
                                               : static_cast<long double>(std::get<double>(value));
        // Without this test both comparisons below would be false and leave order 0, which ==, >=
        // and <= accept.
        if (left != left) // NaN matches nothing
            return false;
        order = left < right ? -1 : (left > right ? 1 : 0);
    }
    return Holds(op, order);
}

} // namespace

// The plan keeps a reference to the root and the addresses of inner nodes, so the tree must
// outlive it unchanged.
PredicatePlan::PredicatePlan(const PredicateNode& root) : fRoot(root)
{
    Plan(root);
}

// Returns whether the subtree reads any attribute. For size>5 && name=="a" the left needs one and
// the right does not, so the node is recorded for swapping.
bool PredicatePlan::Plan(const PredicateNode& node)
{
    if (IsComparison(node.op))
        return node.attr != kNameAttr;
    bool leftNeeds = Plan(*node.left);
    if (!node.right)
        return leftNeeds;
    // Planned even when the left side already needs attributes, or the nodes under the right side
    // would never be recorded.
    bool rightNeeds = Plan(*node.right);
    if (leftNeeds && !rightNeeds)
        fRightFirst.push_back(&node);
    return leftNeeds || rightNeeds;
}

bool PredicatePlan::Matches(EntryContext& entry) const
{
    return Evaluate(fRoot, entry);
}

bool PredicatePlan::Evaluate(const PredicateNode& node, EntryContext& entry) const
{
    switch (node.op) {
    case B_NOT: return !Evaluate(*node.left, entry);
    case B_AND:
    case B_OR: {
        bool swap = std::find(fRightFirst.begin(), fRightFirst.end(), &node) != fRightFirst.end();
        const PredicateNode& first = swap ? *node.right : *node.left;
        const PredicateNode& second = swap ? *node.left : *node.right;
        bool result = Evaluate(first, entry);
        if (node.op == B_AND ? !result : result)
            return result;
        return Evaluate(second, entry);
    }
    default: break;
    }

    if (node.attr == kNameAttr)
        return CompareString(node.op, entry.Name(), std::get<StringValue>(node.value));
    EntryContext::Attr& attr = entry.Attribute(node.attr);
    // Without the attribute every comparison fails, != included. So size!=5 is false for an entry
    // that has no size, while !(size==5) is true for it.
    if (attr.status != B_OK)
        return false;
    if (const auto* text = std::get_if<StringValue>(&node.value)) {
        // A string ends at its first zero byte, whether or not its writer stored one.
        std::string_view subject(attr.bytes.data(), strnlen(attr.bytes.data(), attr.bytes.size()));
        return CompareString(node.op, subject, *text);
    }
    Number number;
    if (!DecodeNumber(entry.TypeOf(attr), attr.bytes, number))
        return false;
    return CompareNumber(node.op, number, node.value);
}

} // namespace kivel::platform::storage
