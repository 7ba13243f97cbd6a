// A message for people and for programs: the text of `kivel call` (the layout of
// PrintToStream) and its JSON, both with every float and double in the shortest form that
// reads back exactly.
#ifndef KIVEL_TOOLS_MESSAGE_TEXT_H
#define KIVEL_TOOLS_MESSAGE_TEXT_H

#include <string>

#include <Message.h>

#include "Output.h"

namespace kivel::tool {

// One line per value, nested messages indented:
//   BMessage('ECHR' 0x45434852) {
//       Result 'DBLE' = double(0.1)
//       Names[0] 'CSTR' = string("a")
//   }
std::string MessageText(const BMessage& message);

// The message as one JSON object:
//   {"what":"ECHR","code":1162037330,"fields":[
//     {"name":"Result","type":"double","type_code":"DBLE","values":[0.1]}, ...]}
// "what" and "type_code" are the four characters when they are printable, else 0x and eight
// hex digits. Values are numbers, strings, booleans, objects for messages and messengers
// ({"team":N}), and for any other type a string of hex digits, two for each byte.
void WriteMessageJson(JsonWriter& json, const BMessage& message);

// The name of a field type as `kivel call` takes it ("int32", "string"), or "" for a type it
// has no name for.
std::string TypeName(type_code type);

} // namespace kivel::tool

#endif
