/*
 * Turns frame headers into bytes and back, behind a length prefix. A writer calls BeginFrame,
 * appends its message, then calls EndFrame with the returned offset; a reader passes the prefix to
 * ReadFrameLength and the body to DecodeFrameHeader. Encoder and decoder repeat the same byte
 * offsets, so a layout change must touch both.
 */
#include "Frame.h"

#include <cstring>
#include <endian.h>


namespace kivel::platform {

namespace {

constexpr uint8 kFrameVersion = 1;

void Put32(char* at, uint32 value)
{
    value = htole32(value);
    // Copied bytewise because `at` need not be aligned for a uint32.
    std::memcpy(at, &value, 4);
}

void Put64(char* at, uint64 value)
{
    value = htole64(value);
    std::memcpy(at, &value, 8);
}

uint32 Get32(const char* at)
{
    uint32 value;
    std::memcpy(&value, at, 4);
    return le32toh(value);
}

uint64 Get64(const char* at)
{
    uint64 value;
    std::memcpy(&value, at, 8);
    return le64toh(value);
}

} // namespace

size_t BeginFrame(const FrameHeader& header, std::string& out)
{
    // Kept as an offset, since appending the message may reallocate the string.
    size_t start = out.size();
    out.resize(start + kFrameLengthSize + kFrameHeaderSize);
    char* at = out.data() + start + kFrameLengthSize;
    at[0] = static_cast<char>(kFrameVersion);
    at[1] = static_cast<char>(header.kind);
    at[2] = static_cast<char>(header.replyMode);
    at[3] = 0;
    Put32(at + 4, static_cast<uint32>(header.targetPort));
    Put32(at + 8, static_cast<uint32>(header.targetToken));
    Put32(at + 12, static_cast<uint32>(header.replyPort));
    Put32(at + 16, static_cast<uint32>(header.replyToken));
    Put64(at + 20, header.serial);
    Put64(at + 28, header.inReplyTo);
    return start;
}

void EndFrame(size_t start, std::string& out)
{
    // The prefix does not count itself: a 10-byte message gives 36 + 10 = 46.
    Put32(out.data() + start, static_cast<uint32>(out.size() - start - kFrameLengthSize));
}

bool ReadFrameLength(const char* prefix, uint32* length)
{
    uint32 value = Get32(prefix);
    // An empty message passes with exactly 36; on false, `length` stays unwritten.
    if (value < kFrameHeaderSize || value > kMaxFrameSize)
        return false;
    *length = value;
    return true;
}

status_t DecodeFrameHeader(const char* body, size_t length, FrameHeader* header)
{
    if (length < kFrameHeaderSize || static_cast<uint8>(body[0]) != kFrameVersion || body[3] != 0)
        return B_BAD_DATA;
    uint8 kind = static_cast<uint8>(body[1]);
    uint8 mode = static_cast<uint8>(body[2]);
    // Checked before the casts so the enums hold only named values; a new kind or mode must widen
    // these ranges.
    if (kind < 1 || kind > 2 || mode > 3)
        return B_BAD_DATA;
    header->kind = static_cast<FrameKind>(kind);
    header->replyMode = static_cast<ReplyMode>(mode);
    header->targetPort = static_cast<port_id>(Get32(body + 4));
    header->targetToken = static_cast<int32>(Get32(body + 8));
    header->replyPort = static_cast<port_id>(Get32(body + 12));
    header->replyToken = static_cast<int32>(Get32(body + 16));
    header->serial = Get64(body + 20);
    header->inReplyTo = Get64(body + 28);
    return B_OK;
}

} // namespace kivel::platform
