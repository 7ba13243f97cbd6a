// A reply as `kivel call` prints it: the layout of PrintToStream, numbers that read back, and
// the same message as JSON.
#include <gtest/gtest.h>

#include <cmath>

#include <Message.h>
#include <Messenger.h>

#include "MessageText.h"

namespace {

using namespace kivel::tool;

// One message for both tests, with a field for each way of writing a value. The fields are
// expected in the order in which they are added here, so a new one belongs at the same place in
// both expected texts.
BMessage Sample()
{
    BMessage nested('FACT');
    nested.AddInt32("FactorialArg", 5);
    BMessage message('RSLT');
    message.AddDouble("Result", 0.1);
    // A second value under the same name: the text then numbers the lines Result[0] and Result[1],
    // while JSON puts both in one array.
    message.AddDouble("Result", M_PI);
    // Written as a float this is 0.1. Widened to a double first, it would come out as
    // 0.10000000149011612.
    message.AddFloat("ratio", 0.1f);
    message.AddString("name", "say \"hi\"\n");
    message.AddBool("ok", true);
    message.AddInt8("i8", -8);
    message.AddInt16("i16", -16);
    // The magnitude is 2^53 + 1, which a double cannot hold: a writer that went through double
    // would show a last digit of 2.
    message.AddInt64("i64", -9007199254740993);
    message.AddMessage("Request", &nested);
    // The last byte is a character literal because a plain 0xfe does not fit a signed char, and
    // braces refuse such a narrowing.
    const char bytes[] = {0, 1, '\xfe'};
    message.AddData("blob", B_RAW_TYPE, bytes, sizeof bytes);
    // Takes two of the three bytes. The type code is not spelled out as a type: the data is shown
    // as raw bytes under the code itself.
    message.AddData("point", 'PONT', bytes, 2);
    return message;
}

TEST(MessageText, IsThePrintLayoutWithExactNumbers)
{
    // The number beside 'RSLT' is the same four characters in hex, 52 53 4c 54. A message inside a
    // message is indented by four more spaces, its closing brace included.
    EXPECT_EQ(MessageText(Sample()), "BMessage('RSLT' 0x52534c54) {\n"
                                     "    Result[0] 'DBLE' = double(0.1)\n"
                                     "    Result[1] 'DBLE' = double(3.141592653589793)\n"
                                     "    ratio 'FLOT' = float(0.1)\n"
                                     "    name 'CSTR' = string(\"say \\\"hi\\\"\\n\")\n"
                                     "    ok 'BOOL' = bool(true)\n"
                                     "    i8 'BYTE' = int8(-8)\n"
                                     "    i16 'SHRT' = int16(-16)\n"
                                     "    i64 'LLNG' = int64(-9007199254740993)\n"
                                     "    Request 'MSGG' = BMessage('FACT' 0x46414354) {\n"
                                     "        FactorialArg 'LONG' = int32(5)\n"
                                     "    }\n"
                                     "    blob 'RAWT' = raw(3 bytes: 00 01 fe)\n"
                                     "    point 'PONT' = raw(2 bytes: 00 01)\n"
                                     "}\n");
    // The bytes of 0x2a are 00 00 00 2a, not four printable characters, so the number stands
    // alone, filled up to eight digits.
    EXPECT_EQ(MessageText(BMessage(0x2a)), "BMessage(0x0000002a) {\n}\n");
}

TEST(MessageText, WritesTheSameAsJson)
{
    JsonWriter json;
    WriteMessageJson(json, Sample());
    // In JSON the values are in an array even when there is one, so a reader needs no special case
    // for it. Raw bytes become hex without spaces, and codes are decimal.
    EXPECT_EQ(json.Text(),
              "{\"what\":\"RSLT\",\"code\":1381190740,\"fields\":["
              "{\"name\":\"Result\",\"type\":\"double\",\"type_code\":\"DBLE\",\"values\":[0.1,3.141592653589793]},"
              "{\"name\":\"ratio\",\"type\":\"float\",\"type_code\":\"FLOT\",\"values\":[0.1]},"
              "{\"name\":\"name\",\"type\":\"string\",\"type_code\":\"CSTR\",\"values\":[\"say \\\"hi\\\"\\n\"]},"
              "{\"name\":\"ok\",\"type\":\"bool\",\"type_code\":\"BOOL\",\"values\":[true]},"
              "{\"name\":\"i8\",\"type\":\"int8\",\"type_code\":\"BYTE\",\"values\":[-8]},"
              "{\"name\":\"i16\",\"type\":\"int16\",\"type_code\":\"SHRT\",\"values\":[-16]},"
              "{\"name\":\"i64\",\"type\":\"int64\",\"type_code\":\"LLNG\",\"values\":[-9007199254740993]},"
              "{\"name\":\"Request\",\"type\":\"message\",\"type_code\":\"MSGG\",\"values\":["
              "{\"what\":\"FACT\",\"code\":1178682196,\"fields\":["
              "{\"name\":\"FactorialArg\",\"type\":\"int32\",\"type_code\":\"LONG\",\"values\":[5]}]}]},"
              "{\"name\":\"blob\",\"type\":\"raw\",\"type_code\":\"RAWT\",\"values\":[\"0001fe\"]},"
              "{\"name\":\"point\",\"type\":\"PONT\",\"type_code\":\"PONT\",\"values\":[\"0001\"]}]}");

    // A new writer, as the first one holds a finished text. JSON has no number for NaN or an
    // infinity, so they are written as strings among the values.
    JsonWriter notFinite;
    BMessage odd(0x2a);
    odd.AddDouble("x", NAN);
    odd.AddDouble("x", -INFINITY);
    WriteMessageJson(notFinite, odd);
    EXPECT_EQ(notFinite.Text(), "{\"what\":\"0x0000002a\",\"code\":42,\"fields\":["
                                "{\"name\":\"x\",\"type\":\"double\",\"type_code\":\"DBLE\","
                                "\"values\":[\"nan\",\"-inf\"]}]}");
}

} // namespace
