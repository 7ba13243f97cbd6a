// libFuzzer harness for the flattened-message parser, the kit's front door for outside bytes.
//
// Beyond "no crash, no over-read": a refused buffer leaves the target message untouched, an
// accepted one flattens back to the very same bytes (as the bytes it keeps, and from its fields
// once changed), and everything inside it can be found, nested messages and messengers
// included, each nested one flattening back to its item, and dumped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Message.h"
#include "Messenger.h"
#include "message/MessageFormat.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string Joined(const kivel::platform::FrameParts& parts)
{
    std::string out;
    for (const auto& piece : parts.Pieces())
        out.append(parts.PieceData(piece), piece.size);
    return out;
}

// Flattens it from its fields, not from the bytes it was read from: a change, undone.
std::string Rebuilt(const BMessage& message)
{
    BMessage copy(message);
    char* first = nullptr;
    type_code type;
    if (copy.GetInfo(B_ANY_TYPE, 0, &first, &type) == B_OK) {
        std::string name = first;
        std::string other = name.size() < B_MESSAGE_MAX_NAME_LENGTH ? name + "~" : name.substr(1);
        for (int tries = 0; copy.Rename(name.c_str(), other.c_str()) != B_OK && tries < 64; tries++)
            other = name.size() < B_MESSAGE_MAX_NAME_LENGTH ? other + "~" : other.substr(1) + "~";
        copy.Rename(other.c_str(), name.c_str());
    } else {
        copy.MakeEmpty();
    }
    std::string out;
    kivel::platform::AppendFlattened(copy, out);
    return out;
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
                // Found, it goes out as the very item it was, in one piece or several.
                std::string flat;
                kivel::platform::AppendFlattened(nested, flat);
                Check(flat.size() == size_t(size) && std::memcmp(flat.data(), data, flat.size()) == 0);
                kivel::platform::FrameParts parts;
                kivel::platform::AppendFlattened(nested, parts);
                Check(Joined(parts) == flat);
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
    // The same from its fields: the form is canonical, whichever way it is written.
    Check(Rebuilt(message) == again);
    // Read from shared bytes, it is sent as them.
    std::shared_ptr<char[]> shared = kivel::platform::NewBytes(size);
    std::memcpy(shared.get(), bytes, size);
    BMessage kept;
    Check(kivel::platform::ParseFlattened(shared, shared.get(), size, kept) == B_OK);
    kivel::platform::FrameParts parts;
    kivel::platform::AppendFlattened(kept, parts);
    Check(Joined(parts) == again);
    Walk(message, 1);
    std::string text;
    kivel::platform::AppendPrinted(message, text);
    return 0;
}
