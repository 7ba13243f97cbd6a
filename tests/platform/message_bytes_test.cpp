// A message read from bytes keeps them: it flattens as those very bytes while nothing changes
// it, a nested message found in it refers to them, and any change is flattened from the fields.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Frame.h"
#include "Message.h"
#include "message/MessageData.h"
#include "message/MessageFormat.h"

namespace {

using namespace kivel::platform;

std::string Flat(const BMessage& message)
{
    std::string out;
    AppendFlattened(message, out);
    return out;
}

std::string Joined(const FrameParts& parts)
{
    std::string out;
    for (const FrameParts::Piece& piece : parts.Pieces())
        out.append(parts.PieceData(piece), piece.size);
    return out;
}

// Shared bytes holding a copy of `bytes`.
SharedBytes Share(const std::string& bytes)
{
    std::shared_ptr<char[]> copy = NewBytes(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

const std::string kLarge(3 * kSharedPieceMinimum, 'L');

BMessage Request()
{
    BMessage request('FACT');
    request.AddInt32("FactorialArg", 20);
    request.AddString("name", "a name longer than a value held in place");
    request.AddData("bytes", B_RAW_TYPE, kLarge.data(), ssize_t(kLarge.size()));
    return request;
}

BMessage Envelope(const BMessage& request)
{
    BMessage envelope('kvrq');
    envelope.AddString("ServerNode", "here");
    envelope.AddString("ServerSignature", "application/x-vnd.test");
    envelope.AddMessage("ClientMessage", &request);
    return envelope;
}

// Unchanged, a message read from shared bytes is sent as those bytes, from where they lie;
// with another `what`, as those bytes with the new code in.
TEST(MessageBytes, AnUnchangedMessageGoesOutAsTheBytesItCameIn)
{
    const std::string flat = Flat(Request());
    SharedBytes bytes = Share(flat);
    BMessage read;
    ASSERT_EQ(ParseFlattened(bytes, bytes.get(), flat.size(), read), B_OK);
    EXPECT_EQ(read.what, uint32('FACT'));
    EXPECT_EQ(size_t(read.FlattenedSize()), flat.size());
    EXPECT_EQ(Flat(read), flat);

    FrameParts parts;
    AppendFlattened(read, parts);
    ASSERT_EQ(parts.Pieces().size(), 1u);
    EXPECT_EQ(parts.Pieces()[0].data, bytes.get()) << "referred to, not copied";
    EXPECT_EQ(Joined(parts), flat);

    read.what = 'OTHR';
    BMessage expected = Request();
    expected.what = 'OTHR';
    parts.Clear();
    AppendFlattened(read, parts);
    EXPECT_EQ(Joined(parts), Flat(expected));
    EXPECT_EQ(Flat(read), Flat(expected));
}

// A nested message found in a message read from bytes refers to its container's bytes, and
// goes out as the very item it was in.
TEST(MessageBytes, ANestedMessageFoundInReadBytesIsSentAsItsItem)
{
    const std::string flat = Flat(Envelope(Request()));
    SharedBytes bytes = Share(flat);
    BMessage envelope;
    ASSERT_EQ(ParseFlattened(bytes, bytes.get(), flat.size(), envelope), B_OK);
    const void* item = nullptr;
    ssize_t itemSize = 0;
    ASSERT_EQ(envelope.FindData("ClientMessage", B_MESSAGE_TYPE, &item, &itemSize), B_OK);
    BMessage request;
    ASSERT_EQ(envelope.FindMessage("ClientMessage", &request), B_OK);
    envelope.MakeEmpty(); // the request keeps what it needs of the envelope's bytes

    EXPECT_EQ(request.what, uint32('FACT'));
    EXPECT_EQ(request.FindInt32("FactorialArg"), 20);
    FrameParts parts;
    AppendFlattened(request, parts);
    ASSERT_EQ(parts.Pieces().size(), 1u);
    const char* start = bytes.get();
    EXPECT_EQ(parts.Pieces()[0].data, item);
    EXPECT_TRUE(parts.Pieces()[0].data > start && parts.Pieces()[0].data < start + flat.size());
    EXPECT_EQ(Joined(parts), Flat(Request()));

    // Its values are those bytes too, and outlive every other hold on them.
    bytes.reset();
    const void* data = nullptr;
    ssize_t size = 0;
    ASSERT_EQ(request.FindData("bytes", B_RAW_TYPE, &data, &size), B_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size_t(size)), kLarge);
}

// Looked at, a message read from bytes answers as the message they were made from, every status
// included, and still goes out as those bytes; a string given from them stays what it was when
// the message changes afterwards.
TEST(MessageBytes, AReadMessageAnswersEveryFindAsItsSource)
{
    BMessage source = Request();
    source.AddInt32("FactorialArg", -7);
    source.AddString("short", "in place");
    source.AddBool("flag", true);
    const BMessage nested = Envelope(BMessage('INNR'));
    source.AddMessage("nested", &nested);
    const std::string flat = Flat(source);
    SharedBytes bytes = Share(flat);
    // Each look at a message read afresh: a look at a short string builds the fields.
    auto fresh = [&] {
        BMessage read;
        EXPECT_EQ(ParseFlattened(bytes, bytes.get(), flat.size(), read), B_OK);
        return read;
    };

    struct Case {
        const char* name;
        type_code type;
        int32 index;
    };
    const Case cases[] = {
        {"FactorialArg", B_INT32_TYPE, 0}, {"FactorialArg", B_INT32_TYPE, 1}, {"FactorialArg", B_INT32_TYPE, 2},
        {"FactorialArg", B_INT32_TYPE, -1}, {"FactorialArg", B_STRING_TYPE, 0}, {"FactorialArg", B_ANY_TYPE, 1},
        {"name", B_STRING_TYPE, 0}, {"short", B_STRING_TYPE, 0}, {"bytes", B_RAW_TYPE, 0},
        {"flag", B_BOOL_TYPE, 0}, {"nested", B_MESSAGE_TYPE, 0}, {"absent", B_INT32_TYPE, 0},
        {"", B_INT32_TYPE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.index));
        const void* want = nullptr;
        const void* got = nullptr;
        ssize_t wantSize = -1;
        ssize_t gotSize = -1;
        status_t expected = source.FindData(c.name, c.type, c.index, &want, &wantSize);
        EXPECT_EQ(fresh().FindData(c.name, c.type, c.index, &got, &gotSize), expected);
        if (expected == B_OK) {
            EXPECT_EQ(std::string(static_cast<const char*>(got), size_t(gotSize)),
                      std::string(static_cast<const char*>(want), size_t(wantSize)));
        }
        int32 wantInt = 0;
        int32 gotInt = 0;
        EXPECT_EQ(fresh().FindInt32(c.name, c.index, &gotInt), source.FindInt32(c.name, c.index, &wantInt));
        EXPECT_EQ(gotInt, wantInt);
        const char* wantText = nullptr;
        const char* gotText = nullptr;
        BMessage read = fresh();
        EXPECT_EQ(read.FindString(c.name, c.index, &gotText), source.FindString(c.name, c.index, &wantText));
        if (wantText != nullptr && gotText != nullptr) {
            EXPECT_STREQ(gotText, wantText);
        }
        BMessage wantNested;
        BMessage gotNested;
        EXPECT_EQ(fresh().FindMessage(c.name, c.index, &gotNested), source.FindMessage(c.name, c.index, &wantNested));
        EXPECT_EQ(Flat(gotNested), Flat(wantNested));
    }
    BMessage read = fresh();
    bool flag = false;
    EXPECT_EQ(read.FindBool("flag", &flag), B_OK);
    EXPECT_TRUE(flag);
    int32 value = 0;
    EXPECT_EQ(read.FindInt32("FactorialArg", 1, &value), B_OK);
    EXPECT_EQ(value, -7);

    FrameParts parts;
    AppendFlattened(read, parts);
    ASSERT_EQ(parts.Pieces().size(), 1u);
    EXPECT_EQ(parts.Pieces()[0].data, bytes.get()) << "still the bytes it came in";

    // With only short values, nothing but the string given out holds the bytes once the fields
    // are built.
    BMessage shortOnly('SHRT');
    shortOnly.AddString("short", "in place");
    shortOnly.AddInt32("n", 1);
    for (const BMessage* from : {&source, &shortOnly}) {
        for (const char* name : {"name", "short"}) {
            const char* wanted = nullptr;
            if (from->FindString(name, &wanted) != B_OK)
                continue;
            SCOPED_TRACE(name);
            const std::string fromFlat = Flat(*from);
            BMessage changed;
            std::weak_ptr<const char[]> watched;
            {
                SharedBytes alone = Share(fromFlat); // the message's own hold, and nobody else's
                watched = alone;
                ASSERT_EQ(ParseFlattened(alone, alone.get(), fromFlat.size(), changed), B_OK);
            }
            const char* text = nullptr;
            ASSERT_EQ(changed.FindString(name, &text), B_OK);
            changed.AddInt32("later", 1); // builds the fields
            EXPECT_FALSE(watched.expired()) << "what the string was given from is still held";
            EXPECT_STREQ(text, wanted);
            changed.MakeEmpty();
            EXPECT_TRUE(watched.expired()) << "emptied, it holds nothing of them";
        }
    }
}

// Every change to a message read from bytes shows in what it flattens to, exactly as the same
// change to the message those bytes were made from.
TEST(MessageBytes, ChangesToAReadMessageAreFlattenedFromItsFields)
{
    struct Case {
        const char* what;
        std::function<void(BMessage&)> change;
    };
    const std::vector<Case> cases = {
        {"add a value", [](BMessage& m) { m.AddInt32("more", 5); }},
        {"add to a field", [](BMessage& m) { m.AddInt32("FactorialArg", 21); }},
        {"replace a value", [](BMessage& m) { m.ReplaceInt32("FactorialArg", 3); }},
        {"replace a long value", [](BMessage& m) { m.ReplaceString("name", "another"); }},
        {"remove a field", [](BMessage& m) { m.RemoveName("name"); }},
        {"remove a value", [](BMessage& m) { m.RemoveData("bytes"); }},
        {"rename a field", [](BMessage& m) { m.Rename("name", "called"); }},
        {"empty it", [](BMessage& m) { m.MakeEmpty(); }},
        {"add a message", [](BMessage& m) { BMessage inner('INNR'); m.AddMessage("inner", &inner); }},
        {"copy another over it", [](BMessage& m) { m = BMessage('COPY'); }},
    };
    for (const Case& c : cases) {
        const std::string flat = Flat(Request());
        BMessage read;
        ASSERT_EQ(read.Unflatten(flat.data(), flat.size()), B_OK);
        BMessage built = Request();
        c.change(read);
        c.change(built);
        EXPECT_EQ(Flat(read), Flat(built)) << c.what;
        EXPECT_EQ(size_t(read.FlattenedSize()), Flat(built).size()) << c.what;
        FrameParts parts;
        AppendFlattened(read, parts);
        EXPECT_EQ(Joined(parts), Flat(built)) << c.what;
    }
}

// A copy of a read message shares its bytes but not its changes; what a message found stays
// valid while the other changes, and after the buffer it was unflattened from is gone.
TEST(MessageBytes, CopiesOfAReadMessageChangeApart)
{
    const char* name = nullptr;
    BMessage original;
    {
        std::string flat = Flat(Request());
        ASSERT_EQ(original.Unflatten(flat.data(), flat.size()), B_OK);
        flat.assign(flat.size(), 'x'); // the caller's buffer is the caller's again
    }
    ASSERT_EQ(original.FindString("name", &name), B_OK);
    BMessage copy(original);
    copy.AddBool("changed", true);
    copy.ReplaceString("name", "changed too");
    EXPECT_STREQ(name, "a name longer than a value held in place");
    EXPECT_EQ(Flat(original), Flat(Request()));
    EXPECT_TRUE(copy.HasBool("changed"));
    EXPECT_FALSE(original.HasBool("changed"));
    BMessage assigned;
    assigned = original;
    EXPECT_EQ(Flat(assigned), Flat(Request()));
}

// Whether a message read from bytes is empty is told before its fields are built.
TEST(MessageBytes, EmptinessOfAReadMessage)
{
    for (bool withField : {false, true}) {
        BMessage source('EMPT');
        if (withField)
            source.AddInt8("one", 1);
        std::string flat = Flat(source);
        BMessage read;
        ASSERT_EQ(read.Unflatten(flat.data(), flat.size()), B_OK);
        EXPECT_EQ(read.IsEmpty(), !withField);
        EXPECT_EQ(read.CountNames(B_ANY_TYPE), withField ? 1 : 0);
    }
}

// In a large message read from bytes, a large value refers to them, a small one is a copy: kept
// alone, it does not keep the large bytes alive.
TEST(MessageBytes, ASmallValueOfALargeMessageDoesNotHoldItsBytes)
{
    const std::string blob(4 * 1024 * 1024, 'B');
    BMessage source('BIG ');
    source.AddString("name", "a name longer than a value held in place");
    source.AddData("blob", B_RAW_TYPE, blob.data(), ssize_t(blob.size()));
    const std::string flat = Flat(source);
    std::weak_ptr<const char[]> watched;
    BMessage small;
    {
        SharedBytes bytes = Share(flat);
        watched = bytes;
        BMessage read;
        ASSERT_EQ(ParseFlattened(bytes, bytes.get(), flat.size(), read), B_OK);
        const void* data = nullptr;
        ssize_t size = 0;
        ASSERT_EQ(read.FindData("blob", B_RAW_TYPE, &data, &size), B_OK);
        const char* start = bytes.get();
        EXPECT_TRUE(static_cast<const char*>(data) > start && static_cast<const char*>(data) < start + flat.size())
            << "the large value is referred to where it lies";
        small = read;
        small.RemoveName("blob");
    }
    EXPECT_TRUE(watched.expired()) << "the small value is a copy";
    const char* name = nullptr;
    ASSERT_EQ(small.FindString("name", &name), B_OK);
    EXPECT_STREQ(name, "a name longer than a value held in place");
}

// A message flattened in pieces sends its long values from where they lie, and the rest as
// copies; the pieces together are its flattened form.
TEST(MessageBytes, ABuiltMessageSendsItsLongValuesInPlace)
{
    BMessage request = Request();
    FrameParts parts;
    FrameHeader header;
    size_t start = BeginFrame(header, parts);
    AppendFlattened(request, parts);
    EndFrame(start, parts);
    const void* data = nullptr;
    ssize_t size = 0;
    ASSERT_EQ(request.FindData("bytes", B_RAW_TYPE, &data, &size), B_OK);
    bool inPlace = false;
    for (const FrameParts::Piece& piece : parts.Pieces())
        inPlace = inPlace || (piece.data == data && piece.size == size_t(size));
    EXPECT_TRUE(inPlace);
    std::string frame;
    start = BeginFrame(header, frame);
    AppendFlattened(request, frame);
    EndFrame(start, frame);
    EXPECT_EQ(Joined(parts), frame);
}

} // namespace
