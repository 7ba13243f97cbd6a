// The built programs and library carry their application metadata, in their tables' order.
#include <gtest/gtest.h>

#include <AppFileInfo.h>
#include <Message.h>
#include <Resources.h>

#include "ChildProcesses.h"
#include "Expected.h"

namespace {

using namespace kivel::test;

// Compares the resources embedded in the built library, server and client with one expected table
// per file. ExpectResources opens a file and walks it by index, so a row's position counts as well
// as its name, type and id. It then loads the data by type and id and checks it by kind: messages
// are unflattened, icons are checked by size and first byte, and the rest must match the row byte
// for byte.
struct Entry {
    const char* name;
    type_code type;
    int32 id;
    std::string data; // for 'MSGG', checked by unflattening instead
};

void ExpectResources(const std::string& path, const std::vector<Entry>& table)
{
    SCOPED_TRACE(path);
    BResources resources;
    ASSERT_EQ(resources.SetTo(path.c_str()), B_OK);
    // Has to hold before the loop: with equal counts each index is valid on both sides, and an
    // extra resource cannot go unnoticed.
    ASSERT_EQ(resources.CountResources(), static_cast<int32>(table.size()));
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        type_code type;
        int32 id;
        const char* name;
        size_t size;
        ASSERT_TRUE(resources.GetResourceInfo(static_cast<int32>(i), &type, &id, &name, &size));
        EXPECT_STREQ(name, table[i].name);
        EXPECT_EQ(type, table[i].type);
        EXPECT_EQ(id, table[i].id);
        const char* data = static_cast<const char*>(resources.LoadResource(type, id, &size));
        ASSERT_NE(data, nullptr);
        if (type == B_MESSAGE_TYPE) {
            // Starts with a code other than 0, so the check for 0 below passes only if
            // unflattening really set it.
            BMessage fileTypes('XXXX');
            ASSERT_EQ(fileTypes.Unflatten(data, size), B_OK);
            EXPECT_EQ(fileTypes.what, 0u);
            EXPECT_TRUE(fileTypes.IsEmpty());
        } else if (type == 'MICN') {
            // 16 x 16 pixels at one byte each make 256. The first pixel must be the transparent
            // one.
            EXPECT_EQ(size, 256u);
            EXPECT_EQ(static_cast<uint8>(data[0]), B_TRANSPARENT_MAGIC_CMAP8);
        } else {
            // Built with the explicit size, so zero bytes inside the data and at its end are
            // compared too.
            EXPECT_EQ(std::string(data, size), table[i].data);
        }
    }
}

const std::string kElf = CString("application/x-vnd.Be-elfexecutable");
// Two records in a row, the second all zero; both are part of the compared bytes.
const std::string kVersion =
    VersionRecord(1, 2, 0, B_DEVELOPMENT_VERSION, 0, "For BeOS Release 4", "") + ZeroVersionRecord();

// The row order differs between the three files on purpose of the check, so rows cannot be sorted
// alike. An empty string marks data that is checked by kind instead.
TEST(Deliverables, LibraryServerAndClientCarryTheirMetadata)
{
    ExpectResources(BinDir() + "/../lib/libkivel.so",
                    {
                        {"BEOS:APP_SIG", 'MIMS', 1, CString("application/x-vnd.hdw-libkivel.so")},
                        {"BEOS:TYPE", 'MIMS', 2, kElf},
                        {"BEOS:FILE_TYPES", 'MSGG', 1, ""},
                        {"BEOS:APP_VERSION", 'APPV', 1, kVersion},
                        {"BEOS:APP_FLAGS", 'APPF', 1, Uint32Bytes(0)},
                    });
    ExpectResources(BinDir() + "/KVSV",
                    {
                        {"BEOS:FILE_TYPES", 'MSGG', 1, ""},
                        {"BEOS:APP_SIG", 'MIMS', 1, CString("application/x-vnd.hdw-KVSV")},
                        {"BEOS:TYPE", 'MIMS', 2, kElf},
                        {"BEOS:APP_VERSION", 'APPV', 1, kVersion},
                        {"BEOS:APP_FLAGS", 'APPF', 1, Uint32Bytes(0x4)},
                    });
    ExpectResources(BinDir() + "/KVCL",
                    {
                        {"BEOS:APP_SIG", 'MIMS', 1, CString("application/x-vnd.hdw-KVCL")},
                        {"BEOS:TYPE", 'MIMS', 2, kElf},
                        {"BEOS:APP_FLAGS", 'APPF', 1, Uint32Bytes(0x1)},
                        {"BEOS:APP_VERSION", 'APPV', 1, kVersion},
                        {"BEOS:FILE_TYPES", 'MSGG', 1, ""},
                        {"BEOS:M:STD_ICON", 'MICN', 101, ""},
                    });
}

} // namespace
