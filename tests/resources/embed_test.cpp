// Resources embedded in ELF files: a program and a library built with kivel_add_resources
// carry them, still run and still yield them after strip; damaged ELF files are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <functional>

#include "AppFileInfo.h"
#include "Expected.h"
#include "Message.h"
#include "Resources.h"
#include "TestSupport.h"
#include "OwnResources.h"

namespace {

using namespace kivel::test;

// One row of an expected resource table. ExpectResources holds the first three fields against
// GetResourceInfo and data against the loaded bytes; data is a std::string because contents may
// include zero bytes.
struct Entry {
    const char* name;
    type_code type;
    int32 id;
    std::string data;
};

// Gives side * side one-byte pixels, row by row, each the low byte of its position. Icon(16) is
// 256 bytes with every value from 0 to 255 once; Icon(32) is 1024 bytes and runs through the
// values four times, starting again every eight rows.
std::string Icon(int side)
{
    std::string pixels;
    for (int i = 0; i < side * side; i++)
        pixels += char(i % 256);
    return pixels;
}

// Builds the expected file types with BMessage itself, so the table does not spell out the
// flattened format. The buffer is sized from FlattenedSize first, because Flatten gets its length
// and must fit in it.
std::string FlattenedTypes()
{
    BMessage types(0);
    types.AddString("types", "text/plain");
    types.AddString("types", "image/png");
    std::string data(size_t(types.FlattenedSize()), '\0');
    // An ASSERT cannot stand here: it returns without a value, and this function returns a string.
    EXPECT_EQ(types.Flatten(data.data(), ssize_t(data.size())), B_OK);
    return data;
}

// What every_kind.rdef says, in its order.
std::vector<Entry> EveryKind()
{
    // The order counts, since ExpectResources compares row i with resource i. The version resource
    // is two records end to end. The blob is given its length of 5, because its first byte is zero
    // and would otherwise end the string at once.
    return {
        {"BEOS:APP_SIG", 'MIMS', 1, CString("application/x-vnd.kivel-test.probe")},
        {"BEOS:TYPE", 'MIMS', 2, CString("application/x-vnd.Be-elfexecutable")},
        {"BEOS:APP_FLAGS", 'APPF', 1, Uint32Bytes(0x10a)},
        {"BEOS:APP_VERSION", 'APPV', 1,
         VersionRecord(3, 14, 15, B_GAMMA_VERSION, 9, "probe", "a probe of every resource kind")
             + VersionRecord(5, 1, 0, B_FINAL_VERSION, 2, "R5", "")},
        {"BEOS:FILE_TYPES", 'MSGG', 1, FlattenedTypes()},
        {"BEOS:M:STD_ICON", 'MICN', 101, Icon(16)},
        {"BEOS:L:STD_ICON", 'ICON', 101, Icon(32)},
        {"greeting", 'CSTR', -7, CString("hi\tthere \"quoted\" # not a comment")},
        {"blob", 'RAWT', 300, std::string("\x00\x01\xfe\xff\x7f", 5)},
        {"", 'RAWT', 301, ""},
    };
}

// Checks that a file holds exactly the rows of the table, in order. A failed ASSERT leaves this
// function but not the calling test, so a caller goes on with its next statement.
void ExpectResources(const std::string& path, const std::vector<Entry>& table)
{
    SCOPED_TRACE(path);
    BResources resources;
    ASSERT_EQ(resources.SetTo(path.c_str()), B_OK);
    // The count is settled first, so that the loop reaches every resource in the file and a
    // surplus one cannot go unnoticed.
    ASSERT_EQ(resources.CountResources(), int32(table.size()));
    for (int32 i = 0; i < int32(table.size()); i++) {
        const Entry& entry = table[size_t(i)];
        SCOPED_TRACE(entry.name);
        type_code type;
        int32 id;
        const char* name;
        size_t size;
        ASSERT_TRUE(resources.GetResourceInfo(i, &type, &id, &name, &size));
        EXPECT_STREQ(name, entry.name);
        EXPECT_EQ(type, entry.type);
        EXPECT_EQ(id, entry.id);
        // The row was found by index, but the contents are fetched by type and id, so both ways of
        // lookup must agree on the resource.
        const void* data = resources.LoadResource(type, id, &size);
        // This holds for the empty resource too: id 301 has no bytes, yet must load as a non-null
        // pointer with size 0.
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(data), size), entry.data);
    }
}

// What probe.cpp prints, line for line. The 10 is the number of rows in EveryKind and 0x10a the
// flags given there, so a change to either table row or count has to be repeated here.
const char kProbeOutput[] = "found 1\n"
                            "signature application/x-vnd.kivel-test.probe\n"
                            "flags 0x10a\n"
                            "resources 10 (No error)\n";

TEST(EmbeddedResources, ProgramCarriesEveryKindInOrder)
{
    ExpectResources(KIVEL_PROBE, EveryKind());
}

TEST(EmbeddedResources, ProgramReadsItsOwnMetadata)
{
    // The probe runs as a process of its own, because it opens /proc/self/exe, which names the
    // program of whichever process asks.
    RunResult result = RunProgram({KIVEL_PROBE});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, kProbeOutput);
}

TEST(EmbeddedResources, ProgramWithoutResourcesFindsNone)
{
    // This test program carries no resources.
    const kivel::platform::AppMetadata own = kivel::platform::ReadOwnAppMetadata();
    EXPECT_FALSE(own.found);
    EXPECT_TRUE(own.signature.empty());
    EXPECT_FALSE(own.hasFlags);
}

TEST(EmbeddedResources, LibraryCarriesItsMetadata)
{
    // Two records, as in the program's table, but the second is all zeros: the library fills in
    // just the first.
    const std::string version
        = VersionRecord(1, 2, 0, B_DEVELOPMENT_VERSION, 0, "For BeOS Release 4", "")
        + ZeroVersionRecord();
    // The library's file types are a message without fields. Flattening one here gives the bytes
    // to expect.
    BMessage empty;
    std::string flattened(size_t(empty.FlattenedSize()), '\0');
    ASSERT_EQ(empty.Flatten(flattened.data(), ssize_t(flattened.size())), B_OK);
    ExpectResources(KIVEL_PROBE_LIB,
                    {
                        {"BEOS:APP_SIG", 'MIMS', 1, CString("application/x-vnd.hdw-libkivel.so")},
                        {"BEOS:TYPE", 'MIMS', 2, CString("application/x-vnd.Be-elfexecutable")},
                        {"BEOS:FILE_TYPES", 'MSGG', 1, flattened},
                        {"BEOS:APP_VERSION", 'APPV', 1, version},
                        {"BEOS:APP_FLAGS", 'APPF', 1, Uint32Bytes(0)},
                    });
}

// Searches the whole file for the section's name instead of parsing headers. That works because
// strip drops the name from the section name table along with the section; a program that held
// this text in its own data would be reported as unstripped.
bool HasSymbolTable(const std::string& path)
{
    const std::string bytes = ReadFile(path);
    return bytes.find(".symtab") != std::string::npos;
}

TEST(EmbeddedResources, SurviveStrip)
{
    TempDir dir;
    const std::string program = dir.File("probe");
    const std::string library = dir.File("libprobe.so");
    CopyFile(KIVEL_PROBE, program);
    CopyFile(KIVEL_PROBE_LIB, library);
    // Without this check the test would also pass on a program built without a symbol table, where
    // strip has nothing to prove.
    ASSERT_TRUE(HasSymbolTable(program));
    // The copies are stripped in place, which leaves the built files as they are for the other
    // tests.
    for (const std::string& file : {program, library}) {
        RunResult stripped = RunProgram({KIVEL_STRIP, "--strip-all", file});
        ASSERT_EQ(stripped.exitStatus, 0) << stripped.err;
        EXPECT_FALSE(HasSymbolTable(file)) << file;
    }

    RunResult result = RunProgram({program});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, kProbeOutput);
    ExpectResources(program, EveryKind());

    // The library is compared with its unstripped self, not with a table. Resources are paired by
    // type and id, so this part does not check their order.
    BResources original, stripped;
    ASSERT_EQ(original.SetTo(KIVEL_PROBE_LIB), B_OK);
    ASSERT_EQ(stripped.SetTo(library.c_str()), B_OK);
    ASSERT_EQ(stripped.CountResources(), original.CountResources());
    for (int32 i = 0; i < original.CountResources(); i++) {
        type_code type;
        int32 id;
        size_t size, strippedSize;
        ASSERT_TRUE(original.GetResourceInfo(i, &type, &id, nullptr, &size));
        const void* a = original.LoadResource(type, id, &size);
        const void* b = stripped.LoadResource(type, id, &strippedSize);
        ASSERT_NE(b, nullptr);
        // Has to stop the test on a mismatch, since memcmp below reads size bytes from both sides.
        ASSERT_EQ(strippedSize, size);
        EXPECT_EQ(std::memcmp(a, b, size), 0);
    }
}

// Where the resource section's header and contents lie in a 64-bit ELF file.
struct SectionPlace {
    size_t header = 0; // file offset of its Elf64_Shdr
    size_t contents = 0;
    size_t size = 0;
};

// Follows the ELF header to the section headers, and e_shstrndx to the section that holds their
// names, then compares names. Expects an intact 64-bit file. If no name matches, the zeros stay;
// header 0 can mean "not found" because the file header lies at that offset.
SectionPlace FindResourceSection(const std::string& bytes)
{
    SectionPlace place;
    Elf64_Ehdr ehdr;
    // Headers are copied out, not cast in place, because a position in a string need not be
    // aligned for them.
    std::memcpy(&ehdr, bytes.data(), sizeof(ehdr));
    Elf64_Shdr names;
    std::memcpy(&names, bytes.data() + ehdr.e_shoff + ehdr.e_shstrndx * sizeof(Elf64_Shdr),
                sizeof(names));
    for (size_t i = 0; i < ehdr.e_shnum; i++) {
        Elf64_Shdr shdr;
        const size_t at = ehdr.e_shoff + i * sizeof(Elf64_Shdr);
        std::memcpy(&shdr, bytes.data() + at, sizeof(shdr));
        // sh_name is an offset into the contents of the name section, where names end with a zero
        // byte.
        if (std::strcmp(bytes.data() + names.sh_offset + shdr.sh_name, ".kivel.rsrc") == 0) {
            place.header = at;
            place.contents = shdr.sh_offset;
            place.size = shdr.sh_size;
        }
    }
    return place;
}

// Overwrites sizeof(T) bytes in the machine's byte order. Callers name T, since a plain 0xfff0 is
// an int and would write four bytes, running over the field after a two-byte one. The range must
// lie inside the string.
template <typename T>
void Patch(std::string* bytes, size_t at, T value)
{
    std::memcpy(bytes->data() + at, &value, sizeof(value));
}

TEST(EmbeddedResources, DamagedElfFilesAreRefused)
{
    const std::string original = ReadFile(KIVEL_PROBE);
    ASSERT_EQ(original.compare(0, 4, "\x7f" "ELF"), 0);
    const SectionPlace place = FindResourceSection(original);
    // With a header offset of 0 the patches below would land in the file header and test something
    // else.
    ASSERT_NE(place.header, 0u);
    ASSERT_GT(place.size, 16u);
    Elf64_Ehdr ehdr;
    std::memcpy(&ehdr, original.data(), sizeof(ehdr));

    struct Case {
        const char* what;
        // A std::function, because some of the lambdas capture place or ehdr and so cannot be
        // plain function pointers.
        std::function<void(std::string*)> damage;
        status_t expected;
    };
    // Broken structure must give B_BAD_DATA, while a sound file that merely lacks the section
    // gives B_NAME_NOT_FOUND. The cut at e_shoff + 10 leaves ten bytes of the first section
    // header, so the table begins inside the file but does not end there.
    const Case cases[] = {
        {"header only", [](std::string* b) { b->resize(sizeof(Elf64_Ehdr)); }, B_BAD_DATA},
        {"cut before the section headers", [&](std::string* b) { b->resize(ehdr.e_shoff + 10); },
         B_BAD_DATA},
        {"section names index out of range",
         [](std::string* b) { Patch<uint16>(b, offsetof(Elf64_Ehdr, e_shstrndx), 0xfff0); },
         B_BAD_DATA},
        {"section past the end of the file",
         [&](std::string* b) {
             // Just four bytes remain after this offset, and the section was asserted to be longer
             // than 16.
             Patch<uint64>(b, place.header + offsetof(Elf64_Shdr, sh_offset), b->size() - 4);
         },
         B_BAD_DATA},
        {"section larger than the file",
         [&](std::string* b) {
             // 2^62 is far beyond the file, yet small enough that adding the section's offset does
             // not wrap around 64 bits.
             Patch<uint64>(b, place.header + offsetof(Elf64_Shdr, sh_size), uint64(1) << 62);
         },
         B_BAD_DATA},
        {"section without contents",
         [&](std::string* b) { Patch<uint32>(b, place.header + offsetof(Elf64_Shdr, sh_type), SHT_NOBITS); },
         B_BAD_DATA},
        {"container with wrong magic", [&](std::string* b) { (*b)[place.contents] = 'X'; },
         B_BAD_DATA},
        {"container count past its resources",
         [&](std::string* b) { Patch<uint32>(b, place.contents + 12, 1000); }, B_BAD_DATA},
        {"container name length past its end",
         [&](std::string* b) { Patch<uint16>(b, place.contents + 24, 0xffff); }, B_BAD_DATA},
        {"section renamed away",
         [&](std::string* b) {
             // One letter is replaced by another, so no offset in the file moves and only the name
             // differs.
             size_t at = b->find(".kivel.rsrc");
             // On failure this returns from the lambda alone; the bytes then stay undamaged and
             // the case fails on its status.
             ASSERT_NE(at, std::string::npos);
             (*b)[at + 1] = 'x';
         },
         B_NAME_NOT_FOUND},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Each case damages a fresh copy, so faults do not add up from one case to the next.
        std::string bytes = original;
        c.damage(&bytes);
        const std::string path = dir.File("damaged");
        WriteFile(path, bytes);
        BResources resources;
        EXPECT_EQ(resources.SetTo(path.c_str()), c.expected) << c.what;
        // A refused file must leave no half-read resources behind in the object.
        EXPECT_EQ(resources.CountResources(), 0) << c.what;
        EXPECT_EQ(kivel::platform::ReadAppMetadata(path.c_str()).found, false) << c.what;
    }
}

TEST(EmbeddedResources, SectionRemovedByObjcopyIsNotFound)
{
    TempDir dir;
    const std::string path = dir.File("probe");
    // objcopy writes a complete ELF file without the section, so the answer is the same as for the
    // renamed one, not B_BAD_DATA.
    RunResult result = RunProgram({KIVEL_OBJCOPY, "--remove-section", ".kivel.rsrc", KIVEL_PROBE, path});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    BResources resources;
    EXPECT_EQ(resources.SetTo(path.c_str()), B_NAME_NOT_FOUND);
}

} // namespace
