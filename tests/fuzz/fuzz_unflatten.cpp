// libFuzzer harness for the flattened-message parser, the kit's front door for outside bytes.
//
// Beyond "no crash, no over-read": a refused buffer leaves the target message untouched, an
// accepted one flattens back to the very same bytes, and everything inside it can be found,
// nested messages and messengers included, and dumped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Message.h"
#include "Messenger.h"
#include "MessageFormat.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void Walk(const BMessage& message, int depth)
{
    Check(depth <= B_MESSAGE_MAX_DEPTH);
    char* name = nullptr;
    type_code type = 0;
    int32 count = 0;
    for (int32 i = 0; message.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; i++) {
        Check(count > 0);
        for (int32 j = 0; j < count; j++) {
            const void* data = nullptr;
            ssize_t size = -1;
            Check(message.FindData(name, type, j, &data, &size) == B_OK && size >= 0);
            if (type == B_MESSAGE_TYPE) {
                BMessage nested;
                Check(message.FindMessage(name, j, &nested) == B_OK);
                Walk(nested, depth + 1);
            } else if (type == B_MESSENGER_TYPE) {
                // Team, port, token and process instance: one fixed size, so always found.
                BMessenger messenger;
                Check(message.FindMessenger(name, j, &messenger) == B_OK);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    BMessage message('FUZZ');
    if (message.Unflatten(bytes, size) != B_OK) {
        Check(message.what == 'FUZZ' && message.IsEmpty());
        return 0;
    }
    std::string again;
    kivel::platform::AppendFlattened(message, again);
    Check(again.size() == size && std::memcmp(again.data(), bytes, size) == 0);
    Walk(message, 1);
    std::string text;
    kivel::platform::AppendPrinted(message, text);
    return 0;
}
