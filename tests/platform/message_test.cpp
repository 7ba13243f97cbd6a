// BMessage's fields: adding, finding, replacing, removing, inspecting, copying.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Message.h"
#include "Messenger.h"
#include "message/MessengerAddress.h"

namespace {

// Pins down how a BMessage stores its fields and hands them back: what adding, finding, replacing,
// removing and renaming answer, and the state they leave behind. Every test builds its own
// messages, so none depends on another. Within a test the order matters, because later steps count
// on the values added before them, with items numbered from 0 in order of addition. Several tests
// make refused calls and then confirm that the message or the caller's variables are unchanged.
TEST(Message, ConstructorsSetWhatAndNoFields)
{
    BMessage plain;
    BMessage coded('FACT');
    EXPECT_EQ(plain.what, 0u);
    // The first character lands in the highest byte: F is 0x46, A 0x41, C 0x43 and T 0x54.
    EXPECT_EQ(coded.what, 0x46414354u);
    EXPECT_TRUE(plain.IsEmpty());
    EXPECT_TRUE(coded.IsEmpty());
}

TEST(Message, CopiesDoNotShareFields)
{
    BMessage original('ORIG');
    original.AddString("s", "one");
    original.AddInt32("i", 1);

    BMessage copy(original);
    BMessage assigned('OTHR');
    // Only the target has this field, so finding it after the assignment would mean that fields
    // were merged and not replaced.
    assigned.AddDouble("gone", 1.0);
    assigned = original;
    EXPECT_EQ(copy.what, 'ORIG');
    EXPECT_EQ(assigned.what, 'ORIG');
    EXPECT_FALSE(assigned.HasDouble("gone"));

    // One copy replaces a value and the other adds one, so both ways of writing are checked
    // against the original, which must still hold "one" and a single int32.
    ASSERT_EQ(copy.ReplaceString("s", "changed"), B_OK);
    ASSERT_EQ(assigned.AddInt32("i", 2), B_OK);
    const char* text = nullptr;
    ASSERT_EQ(original.FindString("s", &text), B_OK);
    EXPECT_STREQ(text, "one");
    int32 count = 0;
    ASSERT_EQ(original.GetInfo("i", nullptr, &count), B_OK);
    EXPECT_EQ(count, 1);

    assigned = assigned; // self-assignment keeps everything
    EXPECT_EQ(assigned.FindInt32("i", 1), 2);
}

TEST(Message, AddRefusesMismatchedValues)
{
    BMessage m;
    ASSERT_EQ(m.AddInt32("n", 1), B_OK);
    const char threeBytes[3] = {1, 2, 3};
    const char noNul[3] = {'a', 'b', 'c'};
    const char bytes[8] = {};

    struct Case {
        const char* what;
        status_t status;
        status_t expected;
    };
    // The calls run while the table is being initialised, from top to bottom and all on the same
    // m; the loop afterwards only compares the stored results. Each refused new name differs, so a
    // field created by mistake would raise the count checked at the end.
    const Case cases[] = {
        {"other type on an existing name", m.AddString("n", "x"), B_BAD_TYPE},
        {"B_ANY_TYPE as a field type", m.AddData("a", B_ANY_TYPE, bytes, 4), B_BAD_TYPE},
        {"int32 of 3 bytes", m.AddData("b", B_INT32_TYPE, threeBytes, 3), B_BAD_VALUE},
        {"double of 4 bytes", m.AddData("c", B_DOUBLE_TYPE, bytes, 4), B_BAD_VALUE},
        {"string without its NUL", m.AddData("d", B_STRING_TYPE, noNul, 3, false), B_BAD_VALUE},
        {"fixed field of 0 bytes", m.AddData("e", B_RAW_TYPE, bytes, 0, true), B_BAD_VALUE},
        {"negative size", m.AddData("f", B_RAW_TYPE, bytes, -1), B_BAD_VALUE},
        {"count below 1", m.AddData("g", B_RAW_TYPE, bytes, 1, true, 0), B_BAD_VALUE},
        {"nested message of garbage", m.AddData("h", B_MESSAGE_TYPE, bytes, 8, false),
         B_BAD_VALUE},
        {"null name", m.AddInt32(nullptr, 1), B_BAD_VALUE},
        {"null string", m.AddString("i", nullptr), B_BAD_VALUE},
        {"null data", m.AddData("j", B_RAW_TYPE, nullptr, 1), B_BAD_VALUE},
        {"null message", m.AddMessage("k", nullptr), B_BAD_VALUE},
        {"name too long",
         m.AddInt32(std::string(B_MESSAGE_MAX_NAME_LENGTH + 1, 'x').c_str(), 1), B_BAD_VALUE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, c.expected) << c.what;
    EXPECT_EQ(m.CountNames(B_ANY_TYPE), 1) << "a refused value adds no field";

    // A name of exactly the maximum length is accepted, so the limit is inclusive.
    EXPECT_EQ(m.AddInt32(std::string(B_MESSAGE_MAX_NAME_LENGTH, 'x').c_str(), 1), B_OK);
}

TEST(Message, FixedSizeFieldsKeepOneItemSize)
{
    BMessage m;
    const char four[4] = {1, 2, 3, 4};
    const char five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(m.AddData("fixed", B_RAW_TYPE, four, 4, true), B_OK);
    // The first item set the item size of this field to 4, and it binds adding and replacing
    // alike. The refused item takes no place, so the next one becomes index 1, the one ReplaceData
    // aims at.
    EXPECT_EQ(m.AddData("fixed", B_RAW_TYPE, five, 5, true), B_BAD_VALUE);
    EXPECT_EQ(m.AddData("fixed", B_RAW_TYPE, four, 4, true), B_OK);
    EXPECT_EQ(m.ReplaceData("fixed", B_RAW_TYPE, 1, five, 5), B_BAD_VALUE);

    ASSERT_EQ(m.AddData("var", B_RAW_TYPE, four, 4, false), B_OK);
    EXPECT_EQ(m.AddData("var", B_RAW_TYPE, five, 5, false), B_OK);

    bool fixed = false;
    type_code type = 0;
    ASSERT_EQ(m.GetInfo("fixed", &type, &fixed), B_OK);
    EXPECT_EQ(type, B_RAW_TYPE);
    EXPECT_TRUE(fixed);
    ASSERT_EQ(m.GetInfo("var", &type, &fixed), B_OK);
    EXPECT_FALSE(fixed);
}

TEST(Message, FindReportsWhyAndLeavesOutParametersAlone)
{
    BMessage m;
    m.AddInt32("n", 7);
    m.AddInt32("n", 8);

    struct Case {
        const char* name;
        type_code type;
        int32 index;
        status_t expected;
    };
    const Case cases[] = {
        {"missing", B_INT32_TYPE, 0, B_NAME_NOT_FOUND},
        {"n", B_DOUBLE_TYPE, 0, B_BAD_TYPE},
        {"n", B_INT32_TYPE, 2, B_BAD_INDEX},
        {"n", B_INT32_TYPE, -1, B_BAD_INDEX},
        {nullptr, B_INT32_TYPE, 0, B_BAD_VALUE},
    };
    for (const Case& c : cases) {
        // The address of m and a size of -5 are values no successful lookup would give, so a write
        // on a failing path would show.
        const void* data = &m;
        ssize_t size = -5;
        EXPECT_EQ(m.FindData(c.name, c.type, c.index, &data, &size), c.expected) << c.index;
        EXPECT_EQ(data, &m);
        EXPECT_EQ(size, -5);
        EXPECT_FALSE(m.HasData(c.name, c.type, c.index));
    }

    int32 value = -1;
    EXPECT_EQ(m.FindInt32("n", 1, &value), B_OK);
    EXPECT_EQ(value, 8);
    double d = 3.5;
    EXPECT_EQ(m.FindDouble("n", &d), B_BAD_TYPE);
    EXPECT_EQ(d, 3.5);
    // The cast selects the overload with an out parameter, which needs somewhere to write even
    // though the value exists.
    EXPECT_EQ(m.FindInt32("n", static_cast<int32*>(nullptr)), B_BAD_VALUE);
    EXPECT_TRUE(m.HasData("n", B_ANY_TYPE, 1));
}

// This form returns no status, so a missing name, a wrong type and an index out of range all look
// like a stored 0. Code that must tell them apart needs the form with an out parameter.
TEST(Message, FindInt32ValueFormGivesZeroWhenNothingStandsThere)
{
    BMessage m;
    m.AddInt32("n", 42);
    m.AddDouble("d", 2.0);
    EXPECT_EQ(m.FindInt32("n"), 42);
    EXPECT_EQ(m.FindInt32("n", 1), 0);
    EXPECT_EQ(m.FindInt32("d"), 0);
    EXPECT_EQ(m.FindInt32("missing"), 0);
    EXPECT_EQ(m.FindInt32(static_cast<const char*>(nullptr), 0), 0);
}

TEST(Message, StringsKeepTheirNulAndFindPointsIntoTheMessage)
{
    BMessage m;
    ASSERT_EQ(m.AddString("s", "abc"), B_OK);
    ASSERT_EQ(m.AddString("s", ""), B_OK);
    const void* data = nullptr;
    ssize_t size = 0;
    ASSERT_EQ(m.FindData("s", B_STRING_TYPE, &data, &size), B_OK);
    // Three characters and the terminating NUL, which counts as part of the stored item.
    EXPECT_EQ(size, 4);
    const char* text = nullptr;
    ASSERT_EQ(m.FindString("s", &text), B_OK);
    // Equal addresses show that FindString makes no copy. The text belongs to the message, so a
    // caller must not free it or use it after the message is gone.
    EXPECT_EQ(static_cast<const void*>(text), data);
    ASSERT_EQ(m.FindString("s", 1, &text), B_OK);
    EXPECT_STREQ(text, "");
}

TEST(Message, ReplaceChangesOneValue)
{
    BMessage m;
    m.AddInt32("n", 1);
    m.AddInt32("n", 2);
    m.AddString("s", "short");

    EXPECT_EQ(m.ReplaceInt32("missing", 5), B_NAME_NOT_FOUND);
    EXPECT_EQ(m.ReplaceDouble("n", 5.0), B_BAD_TYPE);
    EXPECT_EQ(m.ReplaceInt32("n", 2, 5), B_BAD_INDEX);
    EXPECT_EQ(m.ReplaceString("s", nullptr), B_BAD_VALUE);

    ASSERT_EQ(m.ReplaceInt32("n", 1, 20), B_OK);
    // The new string is longer than the old one, so replacing cannot simply write over the old
    // bytes.
    ASSERT_EQ(m.ReplaceString("s", "a much longer string"), B_OK);
    EXPECT_EQ(m.FindInt32("n", 0), 1);
    EXPECT_EQ(m.FindInt32("n", 1), 20);
    const char* text = nullptr;
    ASSERT_EQ(m.FindString("s", &text), B_OK);
    EXPECT_STREQ(text, "a much longer string");

    BMessage inner('INNR');
    m.AddMessage("m", &inner);
    BMessage other('OTHR');
    ASSERT_EQ(m.ReplaceMessage("m", &other), B_OK);
    BMessage found;
    ASSERT_EQ(m.FindMessage("m", &found), B_OK);
    EXPECT_EQ(found.what, 'OTHR');
}

TEST(Message, GetInfoWalksFieldsInOrderOfFirstAddition)
{
    BMessage m;
    m.AddInt32("b", 1);
    m.AddString("a", "x");
    m.AddInt32("c", 2);
    m.AddInt32("b", 3); // a second value does not move "b"

    const char* expectedAll[] = {"b", "a", "c"};
    for (int32 i = 0; i < 3; i++) {
        char* name = nullptr;
        type_code type = 0;
        int32 count = 0;
        ASSERT_EQ(m.GetInfo(B_ANY_TYPE, i, &name, &type, &count), B_OK);
        EXPECT_STREQ(name, expectedAll[i]);
        EXPECT_EQ(count, i == 0 ? 2 : 1);
    }
    char* name = nullptr;
    // With a type given, the index counts only the fields of that type: the int32 fields are "b"
    // and "c", so index 1 is "c", although it stands at 2 among all fields.
    ASSERT_EQ(m.GetInfo(B_INT32_TYPE, 1, &name, nullptr), B_OK);
    EXPECT_STREQ(name, "c");
    EXPECT_EQ(m.GetInfo(B_INT32_TYPE, 2, &name, nullptr), B_BAD_INDEX);
    EXPECT_EQ(m.GetInfo(B_ANY_TYPE, 3, &name, nullptr), B_BAD_INDEX);
    // No field has this type, which is reported as B_BAD_TYPE; when some field matches and only
    // the index is too high, the answer is B_BAD_INDEX.
    EXPECT_EQ(m.GetInfo(B_DOUBLE_TYPE, 0, &name, nullptr), B_BAD_TYPE);
    EXPECT_EQ(m.GetInfo("missing", nullptr), B_NAME_NOT_FOUND);

    EXPECT_EQ(m.CountNames(B_ANY_TYPE), 3);
    EXPECT_EQ(m.CountNames(B_INT32_TYPE), 2);
    EXPECT_EQ(m.CountNames(B_DOUBLE_TYPE), 0);
}

TEST(Message, RemovingAndRenaming)
{
    BMessage m('KEEP');
    m.AddInt32("n", 1);
    m.AddInt32("n", 2);
    m.AddString("s", "x");

    EXPECT_EQ(m.RemoveData("n", 2), B_BAD_INDEX);
    // Later items move down to close the gap, so the value 2 is now at index 0.
    ASSERT_EQ(m.RemoveData("n", 0), B_OK);
    EXPECT_EQ(m.FindInt32("n"), 2);
    ASSERT_EQ(m.RemoveData("n"), B_OK);
    EXPECT_FALSE(m.HasInt32("n")) << "the last value takes its field along";
    EXPECT_EQ(m.CountNames(B_ANY_TYPE), 1);
    EXPECT_EQ(m.RemoveName("n"), B_NAME_NOT_FOUND);

    m.AddInt32("t", 3);
    EXPECT_EQ(m.Rename("s", "t"), B_NAME_IN_USE);
    EXPECT_EQ(m.Rename("missing", "u"), B_NAME_NOT_FOUND);
    ASSERT_EQ(m.Rename("s", "u"), B_OK);
    EXPECT_TRUE(m.HasString("u"));
    EXPECT_FALSE(m.HasString("s"));

    ASSERT_EQ(m.RemoveName("u"), B_OK);
    EXPECT_EQ(m.CountNames(B_ANY_TYPE), 1);
    ASSERT_EQ(m.MakeEmpty(), B_OK);
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(m.what, 'KEEP');
}

TEST(Message, AddMessageStoresACopy)
{
    BMessage inner('INNR');
    inner.AddInt32("v", 1);
    BMessage outer;
    ASSERT_EQ(outer.AddMessage("m", &inner), B_OK);
    // Both changes come after the add, so a message that kept a reference to inner would give 2
    // and 'CHGD' below.
    inner.ReplaceInt32("v", 2);
    inner.what = 'CHGD';

    BMessage found;
    found.AddString("old", "replaced by the find");
    ASSERT_EQ(outer.FindMessage("m", &found), B_OK);
    EXPECT_EQ(found.what, 'INNR');
    EXPECT_EQ(found.FindInt32("v"), 1);
    EXPECT_FALSE(found.HasString("old"));
    EXPECT_EQ(outer.FindMessage("m", nullptr), B_BAD_VALUE);

    // A message may be found into itself.
    ASSERT_EQ(outer.FindMessage("m", &outer), B_OK);
    // Here the target owns the bytes being read, so they must not be released before the nested
    // message has been parsed from them.
    EXPECT_EQ(outer.what, 'INNR');
}

TEST(Message, MessengersKeepTheirAddress)
{
    using kivel::platform::MessengerAddress;
    BMessage m;
    // The instance has its highest and lowest bits set, so cutting it to 32 bits at either end
    // would show; the negative token checks that the sign is kept.
    ASSERT_EQ(m.AddMessenger("target", MessengerAddress{1234, 5, -2, 0x8000000000000001ull}.Messenger()), B_OK);
    BMessenger found;
    ASSERT_EQ(m.FindMessenger("target", &found), B_OK);
    EXPECT_EQ(MessengerAddress::Of(found).team, 1234);
    EXPECT_EQ(MessengerAddress::Of(found).port, 5);
    EXPECT_EQ(MessengerAddress::Of(found).token, -2);
    EXPECT_EQ(MessengerAddress::Of(found).instance, 0x8000000000000001ull);
    EXPECT_TRUE(m.HasMessenger("target"));
}

TEST(Message, NestingStopsAtTheDepthLimit)
{
    BMessage chain('LEAF');
    // The leaf alone counts as depth 1, so the loop starts at 2 and leaves a chain of exactly the
    // permitted depth. Wrapping that once more is refused when it is added, not later when
    // flattening.
    for (int32 depth = 2; depth <= B_MESSAGE_MAX_DEPTH; depth++) {
        BMessage outer('NEST');
        ASSERT_EQ(outer.AddMessage("inner", &chain), B_OK) << depth;
        chain = outer;
    }
    BMessage tooDeep('NEST');
    EXPECT_EQ(tooDeep.AddMessage("inner", &chain), B_BAD_VALUE);
}

TEST(Message, LimitsRefuseGrowthBeyondThem)
{
    BMessage fields;
    for (int32 i = 0; i < B_MESSAGE_MAX_FIELDS; i++)
        ASSERT_EQ(fields.AddInt8(std::to_string(i).c_str(), 0), B_OK);
    EXPECT_EQ(fields.AddInt8("one more", 0), B_NO_MEMORY);
    // "0" is the name of the first field added by the loop, so this adds an item and no field.
    EXPECT_EQ(fields.AddInt8("0", 1), B_OK) << "a value in an existing field is still fine";

    BMessage items;
    for (int32 i = 0; i < B_MESSAGE_MAX_ITEMS; i++)
        ASSERT_EQ(items.AddBool("b", true), B_OK);
    EXPECT_EQ(items.AddBool("b", true), B_NO_MEMORY);
    EXPECT_EQ(items.AddBool("other field", true), B_NO_MEMORY) << "the limit is per message";

    // One half fits. Two halves already use up the limit with their data alone, and the header and
    // field description come on top, so the second is refused both in the same field and in a new
    // one.
    const std::string half(B_MESSAGE_MAX_FLATTENED_SIZE / 2, 'x');
    BMessage big;
    ASSERT_EQ(big.AddData("raw", B_RAW_TYPE, half.data(), ssize_t(half.size()), false), B_OK);
    EXPECT_EQ(big.AddData("raw", B_RAW_TYPE, half.data(), ssize_t(half.size()), false),
              B_NO_MEMORY);
    EXPECT_EQ(big.AddData("raw2", B_RAW_TYPE, half.data(), ssize_t(half.size()), false),
              B_NO_MEMORY);
    EXPECT_LE(size_t(big.FlattenedSize()), B_MESSAGE_MAX_FLATTENED_SIZE);
}

} // namespace
