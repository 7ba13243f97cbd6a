// The container format and BResources on bare container files: a round trip, the lookups, and
// a table of damaged containers that must each be refused with the right status.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "Resources.h"
#include "TestSupport.h"
#include "ResourceContainer.h"

namespace {

using kivel::platform::BuildContainer;
using kivel::platform::ParseContainer;
using kivel::platform::ResourceItem;
using kivel::test::TempDir;

// Tests the container functions and BResources against one small sample of three resources.
// SampleItems defines it and SampleContainer turns it into bytes, which the tests parse back, cut
// short, damage at fixed offsets or write to a file for BResources to open. Those offsets and the
// expected sizes follow from the names and data given here, so changing an item means working them
// out again. Failure cases check the status and, in many places, also that the caller's output was
// left alone.
std::vector<ResourceItem> SampleItems()
{
    // The explicit lengths keep the zero bytes: 22 characters of signature plus its terminator
    // make 23, and the blob starts with a zero that would otherwise end it. The middle item covers
    // a negative id with an empty name and empty data.
    return {
        {'MIMS', 1, "BEOS:APP_SIG", std::string("application/x-vnd.test\0", 23)},
        {'RAWT', -5, "", ""},
        {'RAWT', 6, "blob", std::string("\0\1\2\xff", 4)},
    };
}

std::string SampleContainer()
{
    std::string bytes;
    EXPECT_EQ(BuildContainer(SampleItems(), &bytes), B_OK);
    return bytes;
}

// Overwrites four existing bytes, lowest first, and never lengthens the string, so at + 3 must lie
// inside it. The value 4 becomes 4, 0, 0, 0.
void PutUint32(std::string* bytes, size_t at, uint32 value)
{
    for (int i = 0; i < 4; i++)
        (*bytes)[at + i] = char((value >> (8 * i)) & 0xff);
}

TEST(ResourceContainer, RoundTripKeepsOrderAndBytes)
{
    const std::string bytes = SampleContainer();
    // Header 16, then 4 + 4 + 2 + name + 4 + data per resource.
    EXPECT_EQ(bytes.size(), 16u + (14 + 12 + 23) + (14 + 0 + 0) + (14 + 4 + 4));
    // The length 8 is needed because the literal contains zeros. The damage table below changes
    // byte 4 for the version and byte 6 for the reserved bits.
    EXPECT_EQ(bytes.substr(0, 8), std::string("KVRS\1\0\0\0", 8));

    std::vector<ResourceItem> items;
    ASSERT_EQ(ParseContainer(bytes, &items), B_OK);
    const std::vector<ResourceItem> expected = SampleItems();
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(items[i].type, expected[i].type) << i;
        EXPECT_EQ(items[i].id, expected[i].id) << i;
        EXPECT_EQ(items[i].name, expected[i].name) << i;
        EXPECT_EQ(items[i].data, expected[i].data) << i;
    }
}

TEST(ResourceContainer, ZeroPaddingAfterTheContainerIsAccepted)
{
    std::vector<ResourceItem> items;
    // Seven zeros follow the total size stored in the header and are ignored; the damage table
    // shows that a non-zero byte there is refused.
    EXPECT_EQ(ParseContainer(SampleContainer() + std::string(7, '\0'), &items), B_OK);
    EXPECT_EQ(items.size(), 3u);
}

TEST(ResourceContainer, EveryTruncationIsRefused)
{
    const std::string bytes = SampleContainer();
    for (size_t length = 0; length < bytes.size(); length++) {
        // Starts with an item so that a parser which clears or partly fills the list before
        // failing is noticed.
        std::vector<ResourceItem> items{{'KEEP', 1, "", ""}};
        status_t status = ParseContainer(std::string_view(bytes).substr(0, length), &items);
        // With fewer than 4 bytes the magic is incomplete, so the type is not recognised. From 4
        // to 100 of the sample's 101 bytes the magic matches, and the content counts as damaged.
        EXPECT_EQ(status, length < 4 ? B_BAD_TYPE : B_BAD_DATA) << "length " << length;
        // The output stays as it was.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].type, type_code('KEEP'));
    }
}

TEST(ResourceContainer, DamagedContainersAreRefused)
{
    // Offsets in the sample: header 0..15; the first resource's name length at 24, its data
    // length at 38; the second resource starts at 65.
    struct Case {
        const char* what;
        std::function<void(std::string*)> damage;
        status_t expected;
    };
    // The offsets follow from the layout: after the 16-byte header come type and id, so the name
    // length is at 24, the 12-character name at 26 to 37, the data length at 38 and 23 data bytes
    // at 42 to 64. Byte 30 is therefore inside the name. The data length 0xfffffff0 added to 42
    // would wrap in 32 bits to 26, a position inside the container, so a bounds check must not
    // rely on such a sum.
    const Case cases[] = {
        {"wrong magic", [](std::string* b) { (*b)[0] = 'X'; }, B_BAD_TYPE},
        {"later version", [](std::string* b) { (*b)[4] = 2; }, B_UNSUPPORTED},
        {"reserved bits set", [](std::string* b) { (*b)[6] = 1; }, B_BAD_DATA},
        {"total size past the end", [](std::string* b) { PutUint32(b, 8, uint32(b->size() + 1)); },
         B_BAD_DATA},
        {"total size short of the resources",
         [](std::string* b) { PutUint32(b, 8, uint32(b->size() - 1)); }, B_BAD_DATA},
        {"total size smaller than the header", [](std::string* b) { PutUint32(b, 8, 8); },
         B_BAD_DATA},
        {"count beyond the limit", [](std::string* b) { PutUint32(b, 12, 0xffffffff); },
         B_BAD_DATA},
        {"count the bytes cannot hold", [](std::string* b) { PutUint32(b, 12, 4); }, B_BAD_DATA},
        {"count short of the resources", [](std::string* b) { PutUint32(b, 12, 2); }, B_BAD_DATA},
        {"name length past the end", [](std::string* b) { (*b)[24] = char(0xff); }, B_BAD_DATA},
        {"data length past the end", [](std::string* b) { PutUint32(b, 38, 0xfffffff0); },
         B_BAD_DATA},
        {"zero inside a name", [](std::string* b) { (*b)[30] = '\0'; }, B_BAD_DATA},
        {"duplicate type and id",
         [](std::string* b) {
             // Gives the second resource the first one's type, at 65, and id, at 69. Their names
             // still differ, so type and id alone decide what is a duplicate.
             PutUint32(b, 65, 'MIMS');
             PutUint32(b, 69, 1);
         },
         B_BAD_DATA},
        {"non-zero bytes after the end", [](std::string* b) { *b += "X"; }, B_BAD_DATA},
    };
    for (const Case& c : cases) {
        // Each case damages its own copy, so no change carries over to the next.
        std::string bytes = SampleContainer();
        c.damage(&bytes);
        std::vector<ResourceItem> items;
        EXPECT_EQ(ParseContainer(bytes, &items), c.expected) << c.what;
        EXPECT_TRUE(items.empty()) << c.what;
    }
}

TEST(ResourceContainer, BuildRefusesWhatCannotBeStored)
{
    // A name one character over the 255 limit, a name with a zero inside, and a repeated type and
    // id. In the last case the data alone equals the size limit, so the header and the resource's
    // own fields push it over.
    const std::vector<std::vector<ResourceItem>> cases = {
        {{'RAWT', 1, std::string(256, 'n'), ""}},
        {{'RAWT', 1, std::string("a\0b", 3), ""}},
        {{'RAWT', 1, "a", ""}, {'RAWT', 1, "b", ""}},
        {{'RAWT', 1, "big", std::string(kivel::platform::kMaxContainerSize, 'x')}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        std::string out = "untouched";
        EXPECT_EQ(BuildContainer(cases[i], &out), B_BAD_VALUE) << i;
        EXPECT_EQ(out, "untouched") << i;
    }
}

// Opens the sample from a real file before each test. Members are destroyed in reverse order, so
// fResources goes before fDir removes the directory holding its file.
class ResourceFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        kivel::test::WriteFile(fDir.File("sample.rsrc"), SampleContainer());
        // A fatal failure in SetUp makes the framework skip the test body, so the tests can rely
        // on an open file.
        ASSERT_EQ(fResources.SetTo(fDir.File("sample.rsrc").c_str()), B_OK);
    }

    TempDir fDir;
    BResources fResources;
};

TEST_F(ResourceFile, LooksUpByIdNameAndIndex)
{
    EXPECT_EQ(fResources.InitCheck(), B_OK);
    EXPECT_EQ(fResources.CountResources(), 3);

    size_t size = 0;
    const void* data = fResources.LoadResource('MIMS', 1, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size),
              std::string("application/x-vnd.test\0", 23));
    // Compares the pointers, not the bytes: lookup by name and by id must lead to the same stored
    // data. The null size argument shows that the size is optional.
    EXPECT_EQ(fResources.LoadResource('RAWT', "blob", &size), fResources.LoadResource('RAWT', 6, nullptr));
    EXPECT_EQ(size, 4u);
    // Empty data is still found: a pointer, size zero.
    size = 99;
    EXPECT_NE(fResources.LoadResource('RAWT', -5, &size), nullptr);
    EXPECT_EQ(size, 0u);

    size = 42;
    EXPECT_EQ(fResources.LoadResource('MIMS', 2, &size), nullptr);
    // The name exists, but under 'MIMS'; type and name must match together. The 42 checked next
    // shows that failed lookups leave the size alone.
    EXPECT_EQ(fResources.LoadResource('RAWT', "BEOS:APP_SIG", &size), nullptr);
    EXPECT_EQ(size, 42u);
    EXPECT_TRUE(fResources.HasResource('RAWT', 6));
    // An empty name is an ordinary key here and finds the item with id -5.
    EXPECT_TRUE(fResources.HasResource('RAWT', ""));
    EXPECT_FALSE(fResources.HasResource('MIMS', 6));

    type_code type = 0;
    int32 id = 0;
    const char* name = nullptr;
    ASSERT_TRUE(fResources.GetResourceInfo(2, &type, &id, &name, &size));
    EXPECT_EQ(type, type_code('RAWT'));
    EXPECT_EQ(id, 6);
    EXPECT_STREQ(name, "blob");
    EXPECT_EQ(size, 4u);
    // Indices run from 0 to 2, so 3 and -1 lie just outside on either side. The id is still 6
    // afterwards, as refused calls do not write it.
    EXPECT_FALSE(fResources.GetResourceInfo(3, &type, &id, &name, &size));
    EXPECT_FALSE(fResources.GetResourceInfo(-1, &type, &id, &name, &size));
    EXPECT_EQ(id, 6);

    // By type: the second 'RAWT' is id 6.
    ASSERT_TRUE(fResources.GetResourceInfo('RAWT', 1, &id, &name, &size));
    EXPECT_EQ(id, 6);
    EXPECT_FALSE(fResources.GetResourceInfo('RAWT', 2, &id, &name, &size));
    // Without an id pointer the number is the id itself, not a position: 'MIMS' has a single
    // resource, so position 1 would find nothing.
    ASSERT_TRUE(fResources.GetResourceInfo('MIMS', 1, &name, &size));
    EXPECT_STREQ(name, "BEOS:APP_SIG");
    ASSERT_TRUE(fResources.GetResourceInfo('RAWT', "blob", &id, &size));
    EXPECT_EQ(id, 6);
}

TEST_F(ResourceFile, ReadResourceCopiesWhatLiesInRange)
{
    char buffer[8];
    // The dots reveal bytes the read did not touch. Reading from offset 1 of the 4-byte blob
    // copies 3 bytes although 8 are asked for, so the fourth stays a dot.
    std::memset(buffer, '.', sizeof(buffer));
    ASSERT_EQ(fResources.ReadResource('RAWT', 6, buffer, 1, sizeof(buffer)), B_OK);
    EXPECT_EQ(std::string(buffer, 4), std::string("\1\2\xff.", 4));
    ASSERT_EQ(fResources.ReadResource('RAWT', 6, buffer, 4, 2), B_OK); // at the end: nothing
    // Offset 4 equals the size and succeeds with nothing to copy; 5 is the first offset past the
    // end.
    EXPECT_EQ(fResources.ReadResource('RAWT', 6, buffer, 5, 1), B_BAD_VALUE);
    EXPECT_EQ(fResources.ReadResource('RAWT', 6, buffer, -1, 1), B_BAD_VALUE);
    EXPECT_EQ(fResources.ReadResource('RAWT', 6, nullptr, 0, 1), B_BAD_VALUE);
    EXPECT_EQ(fResources.ReadResource('RAWT', 7, buffer, 0, 1), B_ENTRY_NOT_FOUND);
}

TEST_F(ResourceFile, FailedSetToLeavesNothingBehind)
{
    // The fixture has already opened the sample, so this checks that a failed SetTo also drops
    // what was loaded earlier.
    EXPECT_EQ(fResources.SetTo(fDir.File("missing").c_str()), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(fResources.InitCheck(), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(fResources.CountResources(), 0);
    EXPECT_EQ(fResources.LoadResource('MIMS', 1, nullptr), nullptr);
    char byte;
    EXPECT_EQ(fResources.ReadResource('MIMS', 1, &byte, 0, 1), B_NO_INIT);
}

TEST(Resources, SetToRefusals)
{
    TempDir dir;
    kivel::test::WriteFile(dir.File("text"), "just some text\n");
    kivel::test::WriteFile(dir.File("empty"), "");
    kivel::test::WriteFile(dir.File("unreadable"), SampleContainer());
    // Mode 0 denies opening the file, yet TempDir can still remove it, because deletion depends on
    // the directory's permissions.
    chmod(dir.File("unreadable").c_str(), 0);
    struct Case {
        const char* what;
        const char* path;
        status_t expected;
    };
    // The table holds bare pointers from c_str(), so these strings need names; temporaries would
    // be gone before the loop runs.
    const std::string text = dir.File("text"), empty = dir.File("empty"),
                      unreadable = dir.File("unreadable");
    const Case cases[] = {
        {"null path", nullptr, B_BAD_VALUE},
        {"not ELF", text.c_str(), B_BAD_TYPE},
        {"empty file", empty.c_str(), B_BAD_TYPE},
        {"directory", dir.Path().c_str(), B_IS_A_DIRECTORY},
        {"no such file", "/nonexistent/kivel", B_ENTRY_NOT_FOUND},
    };
    BResources fresh;
    EXPECT_EQ(fresh.InitCheck(), B_NO_INIT);
    for (const Case& c : cases) {
        // A new object per case keeps the status of one refusal from passing for the next.
        BResources resources;
        EXPECT_EQ(resources.SetTo(c.path), c.expected) << c.what;
        EXPECT_EQ(resources.InitCheck(), c.expected) << c.what;
    }
    // Root reads any file; the permission check means something only for others.
    if (geteuid() != 0) {
        BResources resources;
        EXPECT_EQ(resources.SetTo(unreadable.c_str()), B_PERMISSION_DENIED);
    }
}

} // namespace
