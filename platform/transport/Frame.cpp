/*
 * Turns frame headers into bytes and back, gathers an outgoing frame as a list of pieces, and
 * hands out the buffers that large frames are read into. A writer calls BeginFrame, appends the
 * message, then calls EndFrame with the offset BeginFrame returned, since the length is known only
 * then. A reader goes the other way: ReadFrameLength on the prefix, then DecodeFrameHeader once
 * the body is there. The kept large buffers are shared by all threads under one mutex, while a
 * FrameParts has no lock of its own.
 */
#include "Frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>


namespace kivel::platform {

namespace {

constexpr uint8 kFrameVersion = 1;

// Copied byte by byte because `at` need not be aligned: a frame may start at any offset in its
// buffer.
void Put32(char* at, uint32 value)
{
    value = htole32(value);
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

// DecodeFrameHeader reads these same offsets, so the two must change together. The last field
// starts at 28 and takes 8 bytes, which ends the header at 36, kFrameHeaderSize.
void EncodeHeader(const FrameHeader& header, char* at)
{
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
}

} // namespace

namespace {

// Large buffers given back are kept for the next large frame, a few at most: a fresh one costs
// a page fault for every page it is written to, and its release unmaps them all again, which
// for a frame of many megabytes costs as much as copying it.
constexpr size_t kLargeBuffer = 1024 * 1024;
constexpr size_t kKeptLargeBuffers = 2;
constexpr size_t kKeptLargeBytes = 2 * (kFrameLengthSize + kMaxFrameSize);

struct LargeBuffers {
    std::mutex mutex;
    std::vector<std::pair<char*, size_t>> kept; // buffer and capacity
    size_t keptBytes = 0;
};

LargeBuffers& TheLargeBuffers()
{
    static LargeBuffers* buffers = new LargeBuffers; // outlives the threads that use it
    return *buffers;
}

// The deleter of a large buffer, run by whichever thread drops the last reference. It carries the
// buffer's real capacity, which may exceed the size last asked for, so that keptBytes stays right
// through every reuse.
struct GiveBack {
    size_t capacity;
    void operator()(char* buffer) const
    {
        LargeBuffers& buffers = TheLargeBuffers();
        {
            std::lock_guard lock(buffers.mutex);
            if (buffers.kept.size() < kKeptLargeBuffers && buffers.keptBytes + capacity <= kKeptLargeBytes) {
                buffers.kept.emplace_back(buffer, capacity);
                buffers.keptBytes += capacity;
                return;
            }
        }
        // Reached when both places are taken or the byte limit would be passed; the lock is
        // already released here.
        std::free(buffer);
    }
};

} // namespace

std::shared_ptr<char[]> NewBytes(size_t size)
{
    if (size < kLargeBuffer)
        return std::make_shared_for_overwrite<char[]>(size);
    LargeBuffers& buffers = TheLargeBuffers();
    char* buffer = nullptr;
    size_t capacity = 0;
    {
        std::lock_guard lock(buffers.mutex);
        // The smallest kept one that holds it, as long as it is not more than twice as large.
        size_t best = buffers.kept.size();
        for (size_t i = 0; i < buffers.kept.size(); ++i) {
            size_t kept = buffers.kept[i].second;
            // For 3 MiB a kept buffer of 6 MiB will do (half of it is 3), but one of 8 MiB will
            // not (half is 4), so a modest frame does not tie up a huge buffer.
            if (kept >= size && kept / 2 <= size && (best == buffers.kept.size() || kept < buffers.kept[best].second))
                best = i;
        }
        if (best < buffers.kept.size()) {
            std::tie(buffer, capacity) = buffers.kept[best];
            buffers.kept.erase(buffers.kept.begin() + static_cast<std::ptrdiff_t>(best));
            buffers.keptBytes -= capacity;
        }
    }
    if (buffer == nullptr) {
        capacity = size;
        buffer = static_cast<char*>(std::malloc(capacity));
        if (buffer == nullptr)
            throw std::bad_alloc();
    }
    return std::shared_ptr<char[]>(buffer, GiveBack{capacity});
}

void FrameParts::Clear()
{
    fPieces.clear(); // lets go of the shared runs at once
    fSize = 0;
    // A thread that once sent a huge frame of small parts keeps no scratch that size for ever.
    constexpr size_t kKeptScratch = 1024 * 1024;
    if (fScratchCapacity > kKeptScratch) {
        fScratch.reset();
        fScratchCapacity = 0;
    }
    fScratchSize = 0;
}

// Copied parts that follow each other become one piece; a new piece starts only after a shared or
// borrowed run. Pieces note offsets in the scratch rather than pointers, because growing moves it.
char* FrameParts::Grow(size_t size)
{
    if (fPieces.empty() || fPieces.back().data != nullptr)
        fPieces.push_back(Piece{nullptr, nullptr, fScratchSize, 0});
    size_t at = fScratchSize;
    if (at + size > fScratchCapacity) {
        // At least doubled, so that many small appends copy little: with 200 bytes used of 256,
        // 100 more need 300 and get 512.
        size_t capacity = std::max({at + size, 2 * fScratchCapacity, size_t(256)});
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (at > 0)
            std::memcpy(grown.get(), fScratch.get(), at);
        fScratch = std::move(grown);
        fScratchCapacity = capacity;
    }
    fScratchSize = at + size;
    fPieces.back().size += size;
    fSize += size;
    return fScratch.get() + at;
}

void FrameParts::AppendCopy(const char* data, size_t size)
{
    if (size > 0)
        std::memcpy(Grow(size), data, size);
}

void FrameParts::AppendShared(const SharedBytes& owner, const char* data, size_t size)
{
    // Without an owner nothing would keep the bytes alive, so they are copied whatever their
    // length.
    if (size < kSharedPieceMinimum || !owner)
        return AppendCopy(data, size);
    fPieces.push_back(Piece{owner, data, 0, size});
    fSize += size;
}

void FrameParts::AppendBorrowed(const char* data, size_t size)
{
    // An empty run with null data would pass for a copied part, since null data is what marks one.
    if (size == 0)
        return;
    fPieces.push_back(Piece{nullptr, data, 0, size});
    fSize += size;
}

void FrameParts::Patch(size_t offset, const void* data, size_t size)
{
    // Finds the piece by adding up sizes. With pieces of 100 copied, 5000 shared and 20 copied
    // bytes, offset 5110 falls 10 bytes into the third, whose scratch offset is 100, so the write
    // lands at 110 in the scratch.
    size_t at = 0;
    for (const Piece& piece : fPieces) {
        if (offset < at + piece.size) {
            // Only the kit patches, and only the length prefix it wrote itself.
            if (piece.data == nullptr && offset + size <= at + piece.size)
                std::memcpy(fScratch.get() + piece.offset + (offset - at), data, size);
            return;
        }
        at += piece.size;
    }
}

int FrameParts::Vectors(size_t from, iovec* vectors, int capacity) const
{
    int count = 0;
    size_t at = 0;
    for (const Piece& piece : fPieces) {
        if (count == capacity)
            break;
        size_t end = at + piece.size;
        if (from < end) {
            // Only the first piece sent can be entered partway: with pieces of 40 and 5000 bytes
            // and `from` 100, the first is passed over and the second gives 4940 bytes after a
            // skip of 60.
            size_t skip = from > at ? from - at : 0;
            vectors[count].iov_base = const_cast<char*>(PieceData(piece) + skip);
            vectors[count].iov_len = piece.size - skip;
            ++count;
        }
        at = end;
    }
    return count;
}

size_t BeginFrame(const FrameHeader& header, std::string& out)
{
    // `out` may already hold earlier frames. The start is an offset because appending the message
    // can move the string's storage.
    size_t start = out.size();
    out.resize(start + kFrameLengthSize + kFrameHeaderSize);
    EncodeHeader(header, out.data() + start + kFrameLengthSize);
    return start;
}

void EndFrame(size_t start, std::string& out)
{
    // The length leaves out its own 4 bytes: a 10-byte message gives 46, the header's 36 and 10.
    Put32(out.data() + start, static_cast<uint32>(out.size() - start - kFrameLengthSize));
}

size_t BeginFrame(const FrameHeader& header, FrameParts& out)
{
    size_t start = out.Size();
    // Prefix and header come from a single Grow, so the prefix lies whole in one copied part, as
    // Patch requires.
    EncodeHeader(header, out.Grow(kFrameLengthSize + kFrameHeaderSize) + kFrameLengthSize);
    return start;
}

void EndFrame(size_t start, FrameParts& out)
{
    char length[4];
    Put32(length, static_cast<uint32>(out.Size() - start - kFrameLengthSize));
    out.Patch(start, length, sizeof length);
}

bool ReadFrameLength(const char* prefix, uint32* length)
{
    uint32 value = Get32(prefix);
    // The lower bound lets NextFrame subtract kFrameHeaderSize from the length without wrapping
    // round.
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
    // Checked before the casts below, so that the header holds only enumerators that exist; a new
    // FrameKind or ReplyMode needs these limits raised. Nothing is written to `header` until every
    // check has passed.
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
