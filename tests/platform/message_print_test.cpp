// PrintToStream: the dump a person reads on standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Message.h"
#include "message/MessengerAddress.h"

namespace {

// Compares the complete dump of two messages, character by character, with the expected text, so a
// change in spacing, field order or number format fails the test. The first message mixes single
// and repeated values with a nested message, whose fields stand one level deeper.
TEST(MessagePrint, DumpsEveryValueAndIndentsNestedMessages)
{
    BMessage request('FACT');
    request.AddInt32("FactorialArg", 5);
    request.AddMessenger("ReplyTo", kivel::platform::MessengerAddress{12, 3, -2, 0x0123456789abcdefull}.Messenger());

    BMessage m('RSLT');
    m.AddDouble("Result", 9.33262154439441e157);
    m.AddString("Names", "say \"hi\"");
    m.AddString("Names", "");
    m.AddBool("Done", true);
    m.AddMessage("Request", &request);
    // Holds 40 bytes with the values 0 to 39; the dump shows the first 32, up to 1f, and then an
    // ellipsis.
    std::string raw;
    for (int i = 0; i < 40; i++)
        raw += char(i);
    m.AddData("Bytes", B_RAW_TYPE, raw.data(), ssize_t(raw.size()));
    // None of these four bytes is a printable character, so the dump gives the code in hex only.
    BMessage unprintable(0x01020304);

    testing::internal::CaptureStdout();
    std::printf("before\n"); // the dump keeps its place among the caller's own output
    m.PrintToStream();
    unprintable.PrintToStream();
    const std::string out = testing::internal::GetCapturedStdout();

    // A name gets an index only when it holds several values: Names[0] and Names[1], but plain
    // Done.
    EXPECT_EQ(out, "before\n"
                   "BMessage('RSLT' 0x52534c54) {\n"
                   "    Result 'DBLE' = double(9.33262e+157)\n"
                   "    Names[0] 'CSTR' = string(\"say \\\"hi\\\"\")\n"
                   "    Names[1] 'CSTR' = string(\"\")\n"
                   "    Done 'BOOL' = bool(true)\n"
                   "    Request 'MSGG' = BMessage('FACT' 0x46414354) {\n"
                   "        FactorialArg 'LONG' = int32(5)\n"
                   "        ReplyTo 'MSNG' = messenger(team 12, port 3, token -2, instance 0123456789abcdef)\n"
                   "    }\n"
                   "    Bytes 'RAWT' = raw(40 bytes: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e "
                   "0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f ...)\n"
                   "}\n"
                   "BMessage(0x01020304) {\n"
                   "}\n");
}

} // namespace
