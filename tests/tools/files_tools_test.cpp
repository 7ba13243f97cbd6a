// kivel service and kivel res where they guard what the user has: description files that are
// not replaced unasked, removed on request, listed for programs; binary data kept off a terminal.
#include <gtest/gtest.h>

#include <cstdio>

#include "ChildProcesses.h"
#include "ToolRun.h"

namespace {

using namespace kivel::test;

// Compares with npos, not with 0: a part at the very start of the text counts as found. An empty
// part is found in any text, so a caller passes one that says something.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Keeps the node and the tid fixed, so that descriptions made here differ in group, service and
// signature alone. The result goes back unjudged: the caller decides whether a refusal is what it
// wants.
ToolResult Add(const std::string& group, const std::string& service, const std::string& signature,
               bool force = false)
{
    std::vector<std::string> arguments = {"service", "add", group, service, "--node", "localhost",
                                          "--signature", signature, "--tid", "FACT"};
    if (force)
        arguments.push_back("--force");
    return RunTool(arguments);
}

// Reads a description back through the tool itself. When show prints no such line, as for a
// description that is not there, the answer is an empty string, which then fails the comparison in
// the test.
std::string ShownSignature(const std::string& group, const std::string& service)
{
    ToolResult shown = RunTool({"service", "show", group, service});
    // The label is 14 characters long, ten of "signature:" and four spaces, hence the 14 below.
    // With the label at 20 and the line's end at 57, the value starts at 34 and is 57 - 20 - 14 =
    // 23 long: "application/x-vnd.first".
    size_t at = shown.out.find("signature:    ");
    return at == std::string::npos ? "" : shown.out.substr(at + 14, shown.out.find('\n', at) - at - 14);
}

TEST(ToolService, AddDoesNotReplaceADescriptionUnlessForced)
{
    IsolatedSystem system;
    ToolResult first = Add("KIVELDemo", "DemoFactorial", "application/x-vnd.first");
    // Stops the test here on failure: without a first description there is nothing the second add
    // could refuse to replace.
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string path = system.BootVolume() + "/services/KIVELDemo/DemoFactorial";
    // The part before /services is left open, but the newline is looked for too, so a path that
    // goes on after the service's name does not match.
    EXPECT_TRUE(Has(first.out, "/services/KIVELDemo/DemoFactorial\n")) << first.out;

    ToolResult again = Add("KIVELDemo", "DemoFactorial", "application/x-vnd.second");
    // The refusal has a status of its own: a node that cannot be used gives 64 and a description
    // that is not there gives 66 in the tests below.
    EXPECT_EQ(again.status, 73);
    EXPECT_TRUE(Has(again.err, "/services/KIVELDemo/DemoFactorial exists already (--force replaces it)\n"))
        << again.err;
    // Status and message alone would also come from a tool that wrote first and complained
    // afterwards, so the old signature is read back.
    EXPECT_EQ(ShownSignature("KIVELDemo", "DemoFactorial"), "application/x-vnd.first");

    ToolResult forced = Add("KIVELDemo", "DemoFactorial", "application/x-vnd.second", true);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(ShownSignature("KIVELDemo", "DemoFactorial"), "application/x-vnd.second");
}

TEST(ToolService, RmRemovesTheDescription)
{
    IsolatedSystem system;
    // The signatures differ from one another, so that what show prints at the end also tells which
    // of the files was read.
    ASSERT_EQ(Add("KIVELDemo", "DemoFactorial", "application/x-vnd.kept").status, 0);
    ASSERT_EQ(Add("KIVELDemo", "DemoAddition", "application/x-vnd.removed").status, 0);
    ASSERT_EQ(Add("Other", "DemoAddition", "application/x-vnd.other").status, 0);

    ToolResult removed = RunTool({"service", "rm", "KIVELDemo", "DemoAddition"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(Has(removed.out, "/services/KIVELDemo/DemoAddition\n")) << removed.out;
    // Show finds nothing after the removal, and a second rm fails in the same way instead of
    // passing over a missing description in silence.
    EXPECT_EQ(RunTool({"service", "show", "KIVELDemo", "DemoAddition"}).status, 66);
    EXPECT_EQ(RunTool({"service", "rm", "KIVELDemo", "DemoAddition"}).status, 66);
    // Only that one: the same name in another group, and the group's other service, stay.
    EXPECT_EQ(ShownSignature("Other", "DemoAddition"), "application/x-vnd.other");
    EXPECT_EQ(ShownSignature("KIVELDemo", "DemoFactorial"), "application/x-vnd.kept");
}

// --node is checked as the daemon checks every "ServerNode": a file naming a node no request
// could reach is refused when it is written, with the reason, and nothing is written.
TEST(ToolService, AddTakesOnlyNodesTheDaemonTakes)
{
    IsolatedSystem system;
    const std::string kNoWildcards = "a node name holds no '.', '*', '>', ',', white space or control characters";
    // The cases lie on both sides of the rules: 63 characters pass and 64 do not, "*" passes alone
    // but not inside a list. "b,c,B" is refused because names are compared regardless of case, and
    // the message names the later spelling.
    struct Case {
        std::string node;
        std::string said; // the line on standard error; empty: the file is written
    } cases[] = {
        {"localhost", ""},
        {"B", ""},
        {"*", ""},
        {"b,c,d", ""},
        {std::string(63, 'n'), ""},
        {"", "--node \"\": a node name is not empty"},
        {"b.c", "--node \"b.c\": " + kNoWildcards},
        {">", "--node \">\": " + kNoWildcards},
        {"b c", "--node \"b c\": " + kNoWildcards},
        {"b*", "--node \"b*\": " + kNoWildcards},
        {"n\xc5\x93ud", "--node \"n\\xc5\\x93ud\": a node name is ASCII (letters compare regardless of case in "
                         "ASCII alone): byte 0xc5 at offset 1 is not"},
        {"b,,c", "--node \"b,,c\": name 2 of the list of nodes is empty"},
        {"b,*", "--node \"b,*\": \"*\" (any node) stands alone, not in a list of nodes"},
        {"b,c,B", "--node \"b,c,B\": node \"B\" is named twice in the list of nodes"},
        {std::string(64, 'n'), "--node is 64 characters long: it may have at most 63"},
    };
    // Counts the accepted cases alone and makes the service names from them. The first five cases
    // take S0 to S4; the refused ones after them all ask for S5, which must still be free when the
    // next one comes. The accepted cases therefore stand first in the table.
    int written = 0;
    for (const Case& c : cases) {
        const std::string service = "S" + std::to_string(written);
        // The node is an argument of its own, so the empty one and the one with a space reach the
        // tool unchanged.
        ToolResult result = RunTool({"service", "add", "G", service, "--node", c.node, "--signature",
                                     "application/x-vnd.s", "--tid", "T"});
        if (c.said.empty()) {
            EXPECT_EQ(result.status, 0) << c.node << ": " << result.err;
            ++written;
            continue;
        }
        EXPECT_EQ(result.status, 64) << c.said;
        // Compares the whole of standard error, so a second line, or a usage text after the
        // reason, would fail here.
        EXPECT_EQ(result.err, "kivel service: " + c.said + "\n");
        EXPECT_EQ(result.out, "") << c.said;
        // Asks for the very name the refused add was given: 66 means that the check of the node
        // came before the writing.
        EXPECT_EQ(RunTool({"service", "show", "G", service}).status, 66) << c.said << ": no file is left";
    }
    // What was written is what the lookup reads.
    ToolResult list = RunTool({"service", "list", "--no-legend"});
    // The spaces make a name match as a whole column: a bare "B" could be found inside another
    // word. The 63 letter node makes the column wide enough for spaces to follow the shorter
    // names.
    for (const char* node : {" * ", " b,c,d ", " B "})
        EXPECT_TRUE(Has(list.out, node)) << list.out;
}

TEST(ToolService, ListAndShowForPrograms)
{
    IsolatedSystem system;
    ASSERT_EQ(Add("KIVELDemo", "DemoFactorial", "application/x-vnd.hdw-KVSV").status, 0);
    const std::string path = system.BootVolume() + "/services/KIVELDemo/DemoFactorial";

    ToolResult json = RunTool({"service", "list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Compared whole, so the order of the members, the newline at the end and the absence of other
    // descriptions count as well. This needs a system that holds nothing but what this test added.
    EXPECT_EQ(json.out, "[{\"group\":\"KIVELDemo\",\"service\":\"DemoFactorial\",\"node\":\"localhost\","
                        "\"signature\":\"application/x-vnd.hdw-KVSV\",\"tid\":\"FACT\",\"path\":\""
                            + path + "\"}]\n");

    ToolResult text = RunTool({"service", "list"});
    ToolResult bare = RunTool({"service", "list", "--no-legend"});
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means "begins
    // with".
    EXPECT_EQ(text.out.rfind("GROUP ", 0), 0u) << text.out;
    EXPECT_EQ(LineCount(text.out), 2u);
    // Leaving out the legend takes away the first line and changes nothing in the row, its padding
    // included.
    EXPECT_EQ(bare.out, text.out.substr(text.out.find('\n') + 1));
    // The path that follows is not compared here, as the JSON above has it in full.
    EXPECT_EQ(bare.out.rfind("KIVELDemo  DemoFactorial  localhost  application/x-vnd.hdw-KVSV  FACT  ", 0), 0u)
        << bare.out;

    ToolResult shown = RunTool({"service", "show", "--json", "KIVELDemo", "DemoFactorial"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // request is the tid, and request_code the same four characters as one number, the first in
    // the highest byte: 'FACT' is 0x46414354, which is 1178682196. No daemon is started in this
    // test, hence the false at the end.
    EXPECT_EQ(shown.out, "{\"path\":\"" + path + "\",\"group\":\"KIVELDemo\",\"service\":\"DemoFactorial\","
                         "\"node\":\"localhost\",\"signature\":\"application/x-vnd.hdw-KVSV\",\"tid\":\"FACT\","
                         "\"request\":\"FACT\",\"request_code\":1178682196,\"relay_daemon_running\":false}\n");
}

TEST(ToolRes, AFileWithoutResourcesIsSaidToHaveNone)
{
    // Having no resources is an answer and not a failure: the status is 0, and the remark goes to
    // standard error, so that a program reading standard output gets nothing it would take for an
    // entry.
    ToolResult listed = RunTool({"res", "list", "/bin/true"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, "kivel res: /bin/true has no resources\n");
}

TEST(ToolRes, GetKeepsBinaryDataOffATerminal)
{
    // The same command is run with this option and without it: the terminal alone makes the
    // difference between a refusal and the data.
    ToolOptions terminal;
    terminal.terminal = true;
    ToolResult refused = RunTool({"res", "get", KIVEL_PROBE, "blob"}, terminal);
    EXPECT_EQ(refused.status, 64);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "kivel res: \"blob\" is 5 bytes of binary data: not writing it to a terminal "
                           "(-o FILE writes it to a file, --force to the terminal)\n");

    ToolResult forced = RunTool({"res", "get", "--force", KIVEL_PROBE, "blob"}, terminal);
    EXPECT_EQ(forced.status, 0) << forced.err;
    // Here it is enough that something came. The exact bytes are compared in the run without a
    // terminal below.
    EXPECT_FALSE(forced.out.empty());

    // Text is fine on a terminal, and anything is fine elsewhere.
    ToolResult text = RunTool({"res", "get", KIVEL_PROBE, "BEOS:APP_SIG"}, terminal);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(Has(text.out, "application/x-vnd.kivel-test.probe")) << text.out;
    ToolResult piped = RunTool({"res", "get", KIVEL_PROBE, "blob"});
    EXPECT_EQ(piped.status, 0);
    // The length is given because the data begins with a zero byte: made from the literal alone,
    // the string would end there and be empty.
    EXPECT_EQ(piped.out, std::string("\x00\x01\xfe\xff\x7f", 5));
}

// attr list, res list and query write JSON too: arrays of objects with the members their
// manual page names.
TEST(ToolListings, AttrResAndQueryWriteJson)
{
    IsolatedSystem system;
    const std::string file = system.BootVolume() + "/noted";
    {
        // An empty file is enough: the attributes set below are what is listed and searched for.
        // It is closed before the tool touches it.
        std::FILE* made = std::fopen(file.c_str(), "w");
        ASSERT_NE(made, nullptr);
        std::fclose(made);
    }
    // Both attributes must be in place before the cases run: the list shows the two in this order,
    // and the query for count==5 finds the file by the first.
    ASSERT_EQ(RunTool({"attr", "set", file, "count", "5", "--type", "int32"}).status, 0);
    ASSERT_EQ(RunTool({"attr", "set", file, "note", "a \"b\""}).status, 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    // type_code is the type's four characters as one number: 'LONG' is 0x4c4f4e47, or 1280265799.
    // The note has size 6 for its five characters and the zero byte that ends them. A query that
    // finds nothing still writes an array, so a program can parse it like the others.
    const std::vector<Case> cases = {
        {{"attr", "list", "--json", file},
         "[{\"name\":\"count\",\"type\":\"LONG\",\"type_code\":1280265799,\"size\":4,\"value\":\"5\"},"
         "{\"name\":\"note\",\"type\":\"CSTR\",\"type_code\":1129534546,\"size\":6,\"value\":\"a \\\"b\\\"\"}]\n"},
        {{"query", "--json", "(count==5)"}, "[{\"path\":\"" + file + "\"}]\n"},
        {{"query", "--json", "(count==6)"}, "[]\n"},
        {{"res", "list", "--json", "/bin/true"}, "[]\n"}, // a program without resources
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
    // The probe has other resources too, its signature among them, so one object is looked for
    // instead of comparing the whole array. The value is text, the five bytes in hex with spaces
    // between.
    ToolResult resources = RunTool({"res", "list", "--json", KIVEL_PROBE});
    ASSERT_EQ(resources.status, 0) << resources.err;
    EXPECT_TRUE(Has(resources.out, "{\"name\":\"blob\",\"type\":\"RAWT\",\"type_code\":1380013908,\"id\":300,"
                                   "\"size\":5,\"value\":\"00 01 fe ff 7f\"}"))
        << resources.out;
}

} // namespace
