// The resource compiler: the three deliverables' sources give exactly their metadata tables, in
// order; mistakes in a source are reported with their line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "AppFileInfo.h"
#include "Expected.h"
#include "Message.h"
#include "SourceParser.h"
#include "TestSupport.h"

namespace {

using kivel::platform::ResourceItem;
using namespace kivel::test;

// Checks the resource compiler from inside and outside. The table and error tests call
// ParseResourceSource in process: Compile reads a source and returns its items, and ExpectTable
// compares them, position by position, with rows of Entry. The program tests run the KIVEL_RC
// binary through RunProgram and judge it by exit status, output streams and what it leaves on
// disk, each in a TempDir of its own. The last test loads the completion script into bash. The
// tests share only constants, so they can run in any order.
struct Entry {
    const char* name;
    type_code type;
    int32 id;
    std::string data; // empty for the file types message, checked by unflattening
};

// The path is also passed as the source's name, so a parse error printed here begins with the real
// file. A failed parse is recorded but does not stop the test: the caller still gets the items
// collected so far.
std::vector<ResourceItem> Compile(const std::string& path)
{
    std::vector<ResourceItem> items;
    std::string error;
    EXPECT_TRUE(kivel::rc::ParseResourceSource(ReadFile(path), path, &items, &error)) << error;
    return items;
}

// Order counts: row i is compared with item i only. The ASSERT lines return from this function
// alone, so a caller carries on after a mismatch here.
void ExpectTable(const std::vector<ResourceItem>& items, const std::vector<Entry>& table)
{
    // Must come before the loop, which indexes items by the table's positions.
    ASSERT_EQ(items.size(), table.size());
    for (size_t i = 0; i < table.size(); i++) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(items[i].name, table[i].name);
        EXPECT_EQ(items[i].type, table[i].type);
        EXPECT_EQ(items[i].id, table[i].id);
        // A flattened message is judged by what it unflattens to, not by its bytes, so its row
        // leaves data empty.
        if (table[i].type != B_MESSAGE_TYPE) {
            EXPECT_EQ(items[i].data, table[i].data);
            continue;
        }
        // "no file types": a flattened message with command code 0 and no fields.
        BMessage message('XXXX');
        // With a leftover field and a nonzero code in place beforehand, the checks below pass only
        // if Unflatten really replaces both.
        message.AddInt32("stale", 1);
        ASSERT_EQ(message.Unflatten(items[i].data.data(), items[i].data.size()), B_OK);
        EXPECT_EQ(message.what, 0u);
        EXPECT_TRUE(message.IsEmpty());
    }
}

// The closing NUL is part of the stored data, so it takes part in the comparison.
const std::string kElf = CString("application/x-vnd.Be-elfexecutable");
// Two records back to back, the second all zero. Each is 5 * 4 + 64 + 256 = 340 bytes, so the
// whole attribute is 680 bytes.
const std::string kVersion = VersionRecord(1, 2, 0, B_DEVELOPMENT_VERSION, 0, "For BeOS Release 4", "")
    + ZeroVersionRecord();

TEST(DeliverableResources, Library)
{
    // KIVEL_SOURCE_DIR is joined to the path as adjacent string literals, so the build has to
    // define it as a quoted string.
    ExpectTable(Compile(KIVEL_SOURCE_DIR "/lib/kivel.rdef"),
                {
                    {"BEOS:APP_SIG", 'MIMS', 1, CString("application/x-vnd.hdw-libkivel.so")},
                    {"BEOS:TYPE", 'MIMS', 2, kElf},
                    {"BEOS:FILE_TYPES", 'MSGG', 1, ""},
                    {"BEOS:APP_VERSION", 'APPV', 1, kVersion},
                    {"BEOS:APP_FLAGS", 'APPF', 1, Uint32Bytes(0)},
                });
}

// The same five resources as the library, but the file types come first here; moving a statement
// in the source means moving its row. The flags value 0x4 is stored as the bytes 04 00 00 00.
TEST(DeliverableResources, Server)
{
    ExpectTable(Compile(KIVEL_SOURCE_DIR "/demo/server/KVSV.rdef"),
                {
                    {"BEOS:FILE_TYPES", 'MSGG', 1, ""},
                    {"BEOS:APP_SIG", 'MIMS', 1, CString("application/x-vnd.hdw-KVSV")},
                    {"BEOS:TYPE", 'MIMS', 2, kElf},
                    {"BEOS:APP_VERSION", 'APPV', 1, kVersion},
                    {"BEOS:APP_FLAGS", 'APPF', 1, Uint32Bytes(0x4)},
                });
}

TEST(DeliverableResources, Client)
{
    const std::vector<ResourceItem> items = Compile(KIVEL_SOURCE_DIR "/demo/client/KVCL.rdef");
    // Stops the test before items[5] is read from a shorter list.
    ASSERT_EQ(items.size(), 6u);
    // Taken from the compiled item itself, so the table row below checks only the icon's name,
    // type and id. Its pixels are checked separately afterwards.
    const std::string icon = items[5].data;
    ExpectTable(items, {
                           {"BEOS:APP_SIG", 'MIMS', 1, CString("application/x-vnd.hdw-KVCL")},
                           {"BEOS:TYPE", 'MIMS', 2, kElf},
                           {"BEOS:APP_FLAGS", 'APPF', 1, Uint32Bytes(0x1)},
                           {"BEOS:APP_VERSION", 'APPV', 1, kVersion},
                           {"BEOS:FILE_TYPES", 'MSGG', 1, ""},
                           {"BEOS:M:STD_ICON", 'MICN', 101, icon},
                       });
    // The icon: 16 x 16 on a transparent background; the figure is narrower at its top row
    // than at its widest, and its shadow (another colour than the outline) lies lower right.
    ASSERT_EQ(icon.size(), 256u);
    // Pixels are stored row by row, one byte each: (15, 15) is byte 15 * 16 + 15 = 255, the last.
    // The cast keeps indices above 127 from turning negative where char is signed.
    auto at = [&](int x, int y) { return uint8(icon[y * 16 + x]); };
    EXPECT_EQ(at(0, 0), B_TRANSPARENT_MAGIC_CMAP8);
    EXPECT_EQ(at(15, 15), B_TRANSPARENT_MAGIC_CMAP8);
    std::vector<int> widths;
    for (int y = 0; y < 16; y++) {
        // Start values outside the row: last stays -1 when every pixel is transparent, and such a
        // row adds no width. With opaque pixels from x = 5 to x = 9 the width is 9 - 5 + 1 = 5,
        // gaps included.
        int first = 16, last = -1;
        for (int x = 0; x < 16; x++) {
            if (at(x, y) != B_TRANSPARENT_MAGIC_CMAP8) {
                first = std::min(first, x);
                last = x;
            }
        }
        if (last >= 0)
            widths.push_back(last - first + 1);
    }
    // Also guards the next line, since front() and the dereferenced maximum need a vector that is
    // not empty.
    ASSERT_GE(widths.size(), 4u);
    EXPECT_LT(widths.front(), *std::max_element(widths.begin(), widths.end()));
}

TEST(ResourceCompiler, ErrorsNameTheirLine)
{
    struct Case {
        const char* source;
        const char* error; // what the message begins with
    };
    const std::string row = "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    std::string rows15;
    for (int i = 0; i < 15; i++)
        rows15 += row;
    const std::string shortRow = "mini_icon {\n" + row + row + "0 0 0\n" + rows15 + "}\n";
    const std::string fewRows = "\nmini_icon {\n" + rows15 + "}\n";
    const std::string manyRows = "mini_icon {\n" + rows15 + row + row + "}\n";
    // The short text field has 64 bytes and one is needed for the closing NUL, so 64 characters is
    // the smallest length that fails.
    const std::string tooLong = "version {\n short \"" + std::string(64, 's') + "\"\n}\n";
    const Case cases[] = {
        {"signature \"a/b\"\nicons {}\n", "t.rdef:2: unknown statement 'icons'"},
        {"signature \"a/b\n", "t.rdef:1: string is not closed on its line"},
        {"signature \"a/b\"\n\nsignature \"c/d\"\n",
         "t.rdef:3: resource 'MIMS' 1 is already defined at line 1"},
        {"signature\n\n", "t.rdef:3: expected a quoted string, found the end of the file"},
        {"signature \"\"\n", "t.rdef:1: a signature is a MIME type of 1 to 255 characters"},
        {"# comment\nflags B_MULTIPLE_LAUNCH | B_BACKGROUND\n", "t.rdef:2: expected a launch flag"},
        {"flags B_MULTIPLE_LAUNCH | B_EXCLUSIVE_LAUNCH\n",
         "t.rdef:1: B_MULTIPLE_LAUNCH and B_EXCLUSIVE_LAUNCH exclude each other"},
        {"version\n{ major 1\n variety nightly }\n", "t.rdef:3: expected a variety"},
        {"version { major 1 major 2 }\n", "t.rdef:1: version field 'major' is given twice"},
        {"version { major -1 }\n", "t.rdef:1: major must be from 0 to 4294967295"},
        {"version major 1\n", "t.rdef:1: expected '{', found the word 'major'"},
        {tooLong.c_str(), "t.rdef:2: this text holds at most 63 characters"},
        {shortRow.c_str(), "t.rdef:4: icon row has 3 colour indices"},
        {fewRows.c_str(), "t.rdef:18: mini_icon has 15 rows; it needs 16"},
        {manyRows.c_str(), "t.rdef:18: mini_icon has more than 16 rows"},
        {"mini_icon {\n 1 2 256\n}\n", "t.rdef:2: colour index 256 is not from 0 to 255"},
        {"resource 'CST' 1 \"x\" string \"\"\n", "t.rdef:1: a type code is four characters"},
        {"resource 'CSTR' 4294967296 \"x\" string \"\"\n", "t.rdef:1: number does not fit in 32 bits"},
        {"resource 'RAWT' 1 \"x\"\n hex \"abc\"\n", "t.rdef:2: hex data has an odd number of digits"},
        {"resource 'RAWT' 1 \"x\" bytes \"ab\"\n", "t.rdef:1: expected 'string' or 'hex'"},
        {"file_types { 'text' }\n", "t.rdef:1: expected a MIME type in quotes or '}'"},
        {"type \"a\\qb\"\n", "t.rdef:1: unknown escape '\\q' in string"},
        {"type \"a/b\" ;\n", "t.rdef:1: unexpected character ';'"},
    };
    for (const Case& c : cases) {
        std::vector<ResourceItem> items;
        std::string error;
        EXPECT_FALSE(kivel::rc::ParseResourceSource(c.source, "t.rdef", &items, &error))
            << c.source;
        // Only the beginning is compared, so a message may go on with details. One shorter than
        // expected still fails, because substr then returns less.
        EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error) << c.source;
    }
}

TEST(ResourceCompiler, ProgramReportsErrorsAndWritesNothing)
{
    TempDir dir;
    WriteFile(dir.File("bad.rdef"), "signature \"a/b\"\nflags 7 |\n");
    RunResult result = RunProgram({KIVEL_RC, dir.File("bad.rdef"), "-o", dir.File("out.cpp")});
    EXPECT_EQ(result.exitStatus, 65); // EX_DATAERR
    EXPECT_EQ(result.err, dir.File("bad.rdef") + ":3: expected a launch flag (B_SINGLE_LAUNCH, "
                              "B_MULTIPLE_LAUNCH, B_EXCLUSIVE_LAUNCH, B_BACKGROUND_APP, "
                              "B_ARGV_ONLY) or a number, found the end of the file\n");
    // Neither the output nor the ".tmp" name beside it may exist after a failed run.
    EXPECT_NE(access(dir.File("out.cpp").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.File("out.cpp.tmp").c_str(), F_OK), 0);

    result = RunProgram({KIVEL_RC, dir.File("missing.rdef"), "-o", dir.File("out.cpp")});
    EXPECT_EQ(result.exitStatus, 66); // EX_NOINPUT
    EXPECT_NE(result.err.find("cannot open"), std::string::npos) << result.err;
}

// The smallest valid input, so that a failure in the tests using it comes from the output or the
// command line, not from the source.
constexpr const char* kSmallSource = "signature \"application/x-vnd.kivel-test-rc\"\n";

// An output that is no regular file is written to, never replaced: a device stays the device,
// a link stays a link to the file it names, and a failed write (a full device) fails the run
// with a write error (EX_IOERR) and a message.
TEST(ResourceCompiler, ProgramWritesThroughWhatIsNoRegularFile)
{
    TempDir dir;
    WriteFile(dir.File("in.rdef"), kSmallSource);
    WriteFile(dir.File("target.bin"), "old");
    ASSERT_EQ(symlink(dir.File("target.bin").c_str(), dir.File("link.bin").c_str()), 0);
    RunResult result = RunProgram({KIVEL_RC, dir.File("in.rdef"), "--container", "-o", dir.File("link.bin")});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the target, which is a
    // regular file.
    ASSERT_EQ(lstat(dir.File("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Changed content shows that the bytes went through the link into the file it names.
    EXPECT_NE(ReadFile(dir.File("target.bin")), "old");
    EXPECT_NE(access(dir.File("link.bin.tmp").c_str(), F_OK), 0);

    struct Case {
        const char* device;
        int status;
        const char* error; // the beginning of standard error
    };
    const Case cases[] = {
        {"/dev/null", 0, ""},
        {"/dev/full", 74, "kivel-rc: cannot write /dev/full: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        struct stat before;
        // Systems without such a device, /dev/full for one, skip the case instead of failing it.
        if (stat(c.device, &before) != 0 || !S_ISCHR(before.st_mode)) {
            std::printf("%s is not a character device here: not tried\n", c.device);
            continue;
        }
        result = RunProgram({KIVEL_RC, dir.File("in.rdef"), "-o", c.device});
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
        EXPECT_EQ(result.err.substr(0, std::strlen(c.error)), c.error) << result.err;
        struct stat after;
        ASSERT_EQ(stat(c.device, &after), 0);
        EXPECT_TRUE(S_ISCHR(after.st_mode));
        // The device number and inode must both survive: a new file renamed over the path would
        // have another inode.
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }

    // A directory in the way cannot be made into the output.
    ASSERT_EQ(mkdir(dir.File("adir").c_str(), 0755), 0);
    result = RunProgram({KIVEL_RC, dir.File("in.rdef"), "-o", dir.File("adir")});
    EXPECT_EQ(result.exitStatus, 73) << result.err; // EX_CANTCREAT
    // rfind with position 0 can match only at the start, so this is a prefix test; the system's
    // reason after the colon is left open.
    EXPECT_EQ(result.err.rfind("kivel-rc: cannot write " + dir.File("adir") + ": ", 0), 0u) << result.err;
}

// The command line is kivel's: usage errors with a suggestion and EX_USAGE, and --version.
TEST(ResourceCompiler, ProgramCommandLine)
{
    TempDir dir;
    WriteFile(dir.File("in.rdef"), kSmallSource);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; // a part of standard error
    };
    // The misspelled options are the input under test: correcting them would remove the error that
    // the suggestion answers.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "kivel-rc " KIVEL_VERSION "\n", ""},
        {{dir.File("in.rdef"), "--contianer", "-o", dir.File("x")}, 64, "",
         "kivel-rc: unknown option --contianer (did you mean --container?)\nTry 'kivel-rc --help'.\n"},
        {{dir.File("in.rdef"), "--outptu", dir.File("x")}, 64, "", "(did you mean --output?)"},
        {{dir.File("in.rdef")}, 64, "", "kivel-rc: --output is required"},
        {{"-o", dir.File("x")}, 64, "", "kivel-rc: INPUT is required"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {KIVEL_RC};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.front());
        RunResult result = RunProgram(argv);
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        // Searching for an empty string always succeeds, so a case that expects silence has to be
        // compared exactly.
        if (c.err.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        // No case may create the output, including those that name it properly but fail on
        // something else.
        EXPECT_NE(access(dir.File("x").c_str(), F_OK), 0);
    }
}

// The bash completion offers the options, any file after -o and resource sources otherwise.
TEST(ResourceCompiler, BashCompletion)
{
    TempDir dir;
    WriteFile(dir.File("a.rdef"), kSmallSource);
    WriteFile(dir.File("a.txt"), "");
    struct Case {
        std::vector<std::string> words;
        std::string candidates; // sorted, one a line
    };
    // The same prefix "a." is tried twice: as an input it offers only the .rdef file, after -o
    // both files.
    const std::vector<Case> cases = {
        {{"kivel-rc", "--c"}, "--container\n"},
        {{"kivel-rc", "--"}, "--container\n--help\n--output\n--version\n"},
        {{"kivel-rc", dir.File("a.")}, dir.File("a.rdef") + "\n"},
        {{"kivel-rc", "-o", dir.File("a.")}, dir.File("a.rdef") + "\n" + dir.File("a.txt") + "\n"},
    };
    for (const Case& c : cases) {
        std::string array;
        for (const std::string& word : c.words)
            array += " '" + word + "'";
        // Does by hand what bash does on Tab: fills COMP_WORDS, points COMP_CWORD at the last
        // word, calls the function and prints COMPREPLY. For three words the index is 2. Sorting
        // makes the result independent of the order in which candidates are found. Words stand in
        // single quotes, so none may contain one.
        std::string script = std::string(". '") + KIVEL_RC_COMPLETION + "'\nCOMP_WORDS=(" + array
                             + ")\nCOMP_CWORD=" + std::to_string(c.words.size() - 1)
                             + "\n_kivel_rc\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
        SCOPED_TRACE(c.words.back());
        RunResult result = RunProgram({"/bin/bash", "--norc", "--noprofile", "-c", script});
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, c.candidates);
    }
}

} // namespace
