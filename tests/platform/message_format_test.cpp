// The flattened form: round trips of every kind of value, and malformed buffers refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Message.h"
#include "message/MessageFormat.h"
#include "Messenger.h"
#include "message/MessengerAddress.h"

namespace {

using namespace kivel::platform;

// Checks that a BMessage survives being flattened to bytes and parsed back, and that bytes
// breaking a rule of the layout are turned down without touching the target message. Valid input
// comes from Everything by way of Flat; input the kit would not write is put together with Wire,
// which Nested also uses for deep chains. Refusals go through ExpectRefused, with a fresh target
// for each buffer. Wire spells out the layout on its own, so a change of format has to be made
// there too.
std::string Flat(const BMessage& message)
{
    std::string out(size_t(message.FlattenedSize()), '\0');
    EXPECT_EQ(message.Flatten(out.data(), ssize_t(out.size())), B_OK);
    return out;
}

// Writes the documented layout by hand, to build buffers the kit itself would never write.
class Wire {
public:
    Wire& U8(uint8 v) { return Bytes(std::string_view(reinterpret_cast<char*>(&v), 1)); }
    // The four bytes go out in the memory order of the machine running the test. Pointing at the
    // parameter is enough, because Bytes copies it before this call returns.
    Wire& U32(uint32 v) { return Bytes(std::string_view(reinterpret_cast<char*>(&v), 4)); }
    Wire& Bytes(std::string_view bytes)
    {
        fOut.append(bytes);
        return *this;
    }
    // A header is 4 bytes of magic, 1 of version, 4 of what and 4 of field count, 13 in all. The
    // count is not compared with the fields that follow, so a case can claim 1000 and supply one.
    Wire& Header(uint32 fieldCount, uint32 what = 'TEST')
    {
        return Bytes(std::string_view(kMessageMagic, 4)).U8(kMessageFormatVersion).U32(what).U32(
            fieldCount);
    }
    // Writes only the part both kinds of field share. With flags 1 the caller goes on with one U32
    // item size and then the bare items, as in U32(1).U8(1) for a single bool; with flags 0 each
    // item brings its own length through Item. The name length has one byte, so more than 255
    // would wrap.
    Wire& Field(std::string_view name, type_code type, uint8 flags, uint32 count)
    {
        return U8(uint8(name.size())).Bytes(name).U32(type).U8(flags).U32(count);
    }
    // One variable-size item.
    Wire& Item(std::string_view bytes) { return U32(uint32(bytes.size())).Bytes(bytes); }
    // Moves the bytes out, so a Wire is used up by this call.
    std::string Take() { return std::move(fOut); }

private:
    std::string fOut;
};

// Every kind of value the kit knows, several items, nesting, empty strings.
BMessage Everything()
{
    // Built from the inside out, since AddMessage stores a copy: leaf must be complete before it
    // goes into nested, and nested before it goes into m.
    BMessage leaf('LEAF');
    leaf.AddString("deep", "down");
    BMessage nested('NEST');
    nested.AddInt32("n", -7);
    nested.AddMessage("leaf", &leaf);
    BMessage empty('EMPT');

    BMessage m('EVRY');
    m.AddString("strings", "first");
    m.AddString("strings", "");
    m.AddString("strings", "third, a little longer than the short string buffer");
    m.AddInt8("int8", -8);
    m.AddInt16("int16", -16000);
    m.AddInt32("int32", -2000000000);
    m.AddInt32("int32", 2000000000);
    m.AddInt64("int64", -9000000000000000000LL);
    m.AddBool("bool", true);
    m.AddBool("bool", false);
    m.AddFloat("float", 1.5f);
    m.AddDouble("double", 9.33262154439441e157);
    m.AddMessenger("messenger", MessengerAddress{4321, 3, 17, 0xfeedfacecafebeefull}.Messenger());
    m.AddMessage("messages", &nested);
    m.AddMessage("messages", &empty);
    const uint64 u = 0xfedcba9876543210ull;
    m.AddData("uint64", B_UINT64_TYPE, &u, sizeof(u));
    // The data begins with a NUL byte, so its length has to come from the size argument. The final
    // false makes the field variable in size, which is what lets the next item have 0 bytes.
    m.AddData("raw", B_RAW_TYPE, "\x00\x01\x02", 3, false);
    m.AddData("raw", B_RAW_TYPE, "", 0, false);
    m.AddData("fixed raw", 'ABCD', "xyz", 3, true);
    m.AddData("fixed raw", 'ABCD', "uvw", 3, true);
    return m;
}

// The port, the uint64 and the contents of the fixed field are covered by the byte comparison
// alone; the lookups after it show that values can be read again by name, type and index.
TEST(MessageFormat, RoundTripKeepsEveryValue)
{
    const BMessage original = Everything();
    const std::string flat = Flat(original);
    BMessage copy;
    ASSERT_EQ(copy.Unflatten(flat.data(), flat.size()), B_OK);

    EXPECT_EQ(copy.what, 'EVRY');
    EXPECT_EQ(Flat(copy), flat) << "the form is canonical: it flattens back to the same bytes";
    EXPECT_EQ(copy.CountNames(B_ANY_TYPE), original.CountNames(B_ANY_TYPE));

    const char* text = nullptr;
    ASSERT_EQ(copy.FindString("strings", 1, &text), B_OK);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(copy.FindString("strings", 2, &text), B_OK);
    EXPECT_STREQ(text, "third, a little longer than the short string buffer");
    int8 i8 = 0;
    int16 i16 = 0;
    int64 i64 = 0;
    // Starts as true because the item at index 1 is false, so a lookup that wrote nothing would be
    // noticed.
    bool b = true;
    float f = 0;
    double d = 0;
    ASSERT_EQ(copy.FindInt8("int8", &i8), B_OK);
    ASSERT_EQ(copy.FindInt16("int16", &i16), B_OK);
    ASSERT_EQ(copy.FindInt64("int64", &i64), B_OK);
    ASSERT_EQ(copy.FindBool("bool", 1, &b), B_OK);
    ASSERT_EQ(copy.FindFloat("float", &f), B_OK);
    ASSERT_EQ(copy.FindDouble("double", &d), B_OK);
    EXPECT_EQ(i8, -8);
    EXPECT_EQ(i16, -16000);
    EXPECT_EQ(copy.FindInt32("int32", 1), 2000000000);
    EXPECT_EQ(i64, -9000000000000000000LL);
    EXPECT_FALSE(b);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, 9.33262154439441e157);

    BMessenger messenger;
    ASSERT_EQ(copy.FindMessenger("messenger", &messenger), B_OK);
    EXPECT_EQ(MessengerAddress::Of(messenger).team, 4321);
    EXPECT_EQ(MessengerAddress::Of(messenger).token, 17);
    EXPECT_EQ(MessengerAddress::Of(messenger).instance, 0xfeedfacecafebeefull);

    BMessage nested, leaf, empty;
    ASSERT_EQ(copy.FindMessage("messages", &nested), B_OK);
    ASSERT_EQ(nested.FindMessage("leaf", &leaf), B_OK);
    ASSERT_EQ(copy.FindMessage("messages", 1, &empty), B_OK);
    EXPECT_EQ(nested.FindInt32("n"), -7);
    ASSERT_EQ(leaf.FindString("deep", &text), B_OK);
    EXPECT_STREQ(text, "down");
    EXPECT_EQ(empty.what, 'EMPT');
    EXPECT_TRUE(empty.IsEmpty());

    const void* data = nullptr;
    ssize_t size = -1;
    ASSERT_EQ(copy.FindData("raw", B_RAW_TYPE, 1, &data, &size), B_OK);
    EXPECT_EQ(size, 0);
    bool fixed = false;
    ASSERT_EQ(copy.GetInfo("fixed raw", nullptr, &fixed), B_OK);
    EXPECT_TRUE(fixed);
}

TEST(MessageFormat, EmptyMessageRoundTrips)
{
    const std::string flat = Flat(BMessage('NONE'));
    EXPECT_EQ(flat.size(), kMessageHeaderSize);
    BMessage copy;
    // Unflatten has to drop this field: parsing replaces the content, it does not merge.
    copy.AddInt32("gone", 1);
    ASSERT_EQ(copy.Unflatten(flat.data(), flat.size()), B_OK);
    EXPECT_EQ(copy.what, 'NONE');
    EXPECT_TRUE(copy.IsEmpty());
}

TEST(MessageFormat, FlattenNeedsRoomAndABuffer)
{
    const BMessage m = Everything();
    std::string buffer(size_t(m.FlattenedSize()), '\0');
    EXPECT_EQ(m.Flatten(nullptr, ssize_t(buffer.size())), B_BAD_VALUE);
    EXPECT_EQ(m.Flatten(buffer.data(), ssize_t(buffer.size()) - 1), B_BAD_VALUE);
    // A negative size needs its own refusal; converted to an unsigned type it would look like
    // ample room.
    EXPECT_EQ(m.Flatten(buffer.data(), -1), B_BAD_VALUE);
    BMessage target;
    EXPECT_EQ(target.Unflatten(nullptr, 10), B_BAD_VALUE);

    std::string appended = "prefix";
    AppendFlattened(m, appended);
    EXPECT_EQ(appended, "prefix" + Flat(m));
}

// A target with content of its own, to see that a refused parse leaves it as it was.
void ExpectRefused(std::string_view bytes, status_t expected, const std::string& what)
{
    BMessage target('KEEP');
    target.AddInt32("keep", 7);
    // Parsing is all or nothing. A parser that filled the target as it went would return the right
    // status here and still fail the three checks that follow.
    EXPECT_EQ(target.Unflatten(bytes.data(), bytes.size()), expected) << what;
    EXPECT_EQ(target.what, 'KEEP') << what;
    EXPECT_EQ(target.CountNames(B_ANY_TYPE), 1) << what;
    EXPECT_EQ(target.FindInt32("keep"), 7) << what;
}

// A chain of `depth` messages, each the only item of the one around it, written by hand
// because the kit refuses to build one beyond its limit.
std::string Nested(int32 depth)
{
    // The depth counts the outermost message, so Nested(1) is a bare header. Each pass wraps the
    // bytes so far as the single item of a new message: Nested(3) starts with the innermost and
    // wraps twice.
    std::string flat = Wire().Header(0).Take();
    for (int32 d = 1; d < depth; d++)
        flat = Wire().Header(1).Field("in", B_MESSAGE_TYPE, 0, 1).Item(flat).Take();
    return flat;
}

TEST(MessageFormat, NestingAtTheLimitParses)
{
    const std::string flat = Nested(B_MESSAGE_MAX_DEPTH);
    BMessage m;
    EXPECT_EQ(m.Unflatten(flat.data(), flat.size()), B_OK);
}

TEST(MessageFormat, TruncatedAtEveryLengthIsRefused)
{
    const std::string flat = Flat(Everything());
    // Stops before the full length, which would parse. A prefix shorter than the magic cannot be
    // recognised as a message; once the magic is whole, the same cut counts as bad data. Length 0
    // still passes a non-null pointer, so it is not the B_BAD_VALUE case of a missing buffer.
    for (size_t length = 0; length < flat.size(); length++) {
        ExpectRefused(std::string_view(flat).substr(0, length),
                      length < sizeof(kMessageMagic) ? B_NOT_A_MESSAGE : B_BAD_DATA,
                      "truncated to " + std::to_string(length));
    }
}

TEST(MessageFormat, MalformedBuffersAreRefused)
{
    const uint32 int32Type = B_INT32_TYPE;
    struct Case {
        const char* what;
        std::string bytes;
        status_t expected;
    };
    std::string badMagic = Flat(BMessage('X'));
    badMagic[0] = 'k';
    std::string badVersion = Flat(BMessage('X'));
    // Index 4 is the version byte, right behind the four bytes of magic.
    badVersion[4] = char(kMessageFormatVersion + 1);
    std::string tooLarge = Flat(BMessage('X'));
    tooLarge.resize(B_MESSAGE_MAX_FLATTENED_SIZE + 1);

    // Keep the rest of a buffer consistent when adding a case, so that the intended rule is the
    // one broken. "int32 of 2 bytes" declares two items of 2 bytes and supplies exactly 4, leaving
    // only the size wrong for the type. "fixed items past the end" claims 1000 items of 4 bytes,
    // 4000 in all, and supplies 4. The case with two fields fills the item limit exactly in the
    // first and adds one item in the second, so the limit must be counted over the whole message.
    const Case cases[] = {
        {"not a message at all", "hello, world", B_NOT_A_MESSAGE},
        {"wrong magic", badMagic, B_NOT_A_MESSAGE},
        {"unknown version", badVersion, B_BAD_DATA},
        {"larger than the size limit", tooLarge, B_BAD_DATA},
        {"more fields than the limit",
         Wire().Header(uint32(B_MESSAGE_MAX_FIELDS) + 1).Take() + std::string(70000, '\0'),
         B_BAD_DATA},
        {"more fields than bytes", Wire().Header(1000).Field("a", int32Type, 1, 1).Take(),
         B_BAD_DATA},
        {"name past the end", Wire().Header(1).U8(200).Bytes("abc").Take(), B_BAD_DATA},
        {"NUL in a name",
         Wire().Header(1).Field(std::string_view("a\0b", 3), B_BOOL_TYPE, 1, 1).U32(1).U8(1).Take(),
         B_BAD_DATA},
        {"duplicate names",
         Wire().Header(2).Field("a", B_BOOL_TYPE, 1, 1).U32(1).U8(1)
             .Field("a", B_BOOL_TYPE, 1, 1).U32(1).U8(0).Take(),
         B_BAD_DATA},
        {"B_ANY_TYPE field", Wire().Header(1).Field("a", B_ANY_TYPE, 0, 1).Item("x").Take(),
         B_BAD_DATA},
        {"unknown flags", Wire().Header(1).Field("a", B_RAW_TYPE, 0x82, 1).Item("x").Take(),
         B_BAD_DATA},
        {"no items", Wire().Header(1).Field("a", B_RAW_TYPE, 0, 0).U32(0).Take(), B_BAD_DATA},
        {"more items than the limit",
         Wire().Header(1).Field("a", B_BOOL_TYPE, 1, uint32(B_MESSAGE_MAX_ITEMS) + 1).U32(1).Take()
             + std::string(size_t(B_MESSAGE_MAX_ITEMS) + 1, '\1'),
         B_BAD_DATA},
        {"more items than the limit in two fields",
         Wire().Header(2).Field("a", B_BOOL_TYPE, 1, uint32(B_MESSAGE_MAX_ITEMS)).U32(1).Take()
             + std::string(size_t(B_MESSAGE_MAX_ITEMS), '\1')
             + Wire().Field("b", B_BOOL_TYPE, 1, 1).U32(1).U8(1).Take(),
         B_BAD_DATA},
        {"fixed items past the end",
         Wire().Header(1).Field("a", int32Type, 1, 1000).U32(4).U32(1).Take(), B_BAD_DATA},
        {"huge item count, few bytes",
         Wire().Header(1).Field("a", B_RAW_TYPE, 0, 0xffffffffu).Item("x").Take(), B_BAD_DATA},
        {"item length past the end",
         Wire().Header(1).Field("a", B_RAW_TYPE, 0, 1).U32(0x7fffffff).Bytes("abc").Take(),
         B_BAD_DATA},
        {"fixed item size 0", Wire().Header(1).Field("a", B_RAW_TYPE, 1, 3).U32(0).Take(),
         B_BAD_DATA},
        {"int32 of 2 bytes", Wire().Header(1).Field("a", int32Type, 1, 2).U32(2).U32(0).Take(),
         B_BAD_DATA},
        {"bool of 2 bytes", Wire().Header(1).Field("a", B_BOOL_TYPE, 0, 1).Item("\1\1").Take(),
         B_BAD_DATA},
        {"double of 4 bytes", Wire().Header(1).Field("a", B_DOUBLE_TYPE, 0, 1).U32(4).U32(0).Take(),
         B_BAD_DATA},
        {"messenger without its process instance (the old 12 bytes)",
         Wire().Header(1).Field("a", B_MESSENGER_TYPE, 1, 1).U32(12).Bytes(std::string(12, '\1')).Take(),
         B_BAD_DATA},
        {"string without NUL", Wire().Header(1).Field("a", B_STRING_TYPE, 0, 1).Item("abc").Take(),
         B_BAD_DATA},
        {"empty string item", Wire().Header(1).Field("a", B_STRING_TYPE, 0, 1).Item("").Take(),
         B_BAD_DATA},
        {"trailing byte", Flat(Everything()) + '\0', B_BAD_DATA},
        {"nested garbage",
         Wire().Header(1).Field("m", B_MESSAGE_TYPE, 0, 1).Item("garbage, not a message").Take(),
         B_BAD_DATA},
        {"nested message with trailing bytes",
         Wire().Header(1).Field("m", B_MESSAGE_TYPE, 0, 1).Item(Flat(BMessage('IN')) + "x").Take(),
         B_BAD_DATA},
        {"nested message with a bad string",
         Wire().Header(1).Field("m", B_MESSAGE_TYPE, 0, 1)
             .Item(Wire().Header(1).Field("s", B_STRING_TYPE, 0, 1).Item("no nul").Take()).Take(),
         B_BAD_DATA},
        {"nesting one past the limit", Nested(B_MESSAGE_MAX_DEPTH + 1), B_BAD_DATA},
    };
    for (const Case& c : cases)
        ExpectRefused(c.bytes, c.expected, c.what);
}

} // namespace
