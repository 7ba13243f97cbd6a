// libFuzzer harness for the file `kivel monitor --capture` writes and `--read` reads: a file
// that may come from another machine, damaged or made to harm.
//
// Beyond "no crash, no over-read, no allocation past a record's cap": a file read to its end
// is made of exactly the records read (each one flattened back gives its bytes), each record is
// a greeting or an event, and every event can be shown, with its contents, as text and as JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Message.h>

#include "MonitorCapture.h"
#include "MonitorView.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::tool;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string Little32(uint32 value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // fmemopen wants a buffer it may write to, and a size of at least one.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    bytes.push_back('\0');
    std::FILE* file = ::fmemopen(bytes.data(), size == 0 ? 1 : size, "rb");
    if (file == nullptr)
        return 0;
    if (size == 0)
        std::fgetc(file); // the one byte fmemopen needed is not part of the input
    CaptureReader reader(file);
    std::string error;
    std::string rebuilt(kCaptureMagic, sizeof kCaptureMagic);
    rebuilt += Little32(kCaptureVersion);
    if (!reader.Start(&error)) {
        Check(!error.empty());
        std::fclose(file);
        return 0;
    }
    MonitorView text(false, true), json(true, false);
    text.ShowBodies(64);
    json.ShowBodies(0);
    BMessage record;
    CaptureReader::Result result;
    size_t records = 0;
    while ((result = reader.Next(&record, &error)) == CaptureReader::Result::kRecord) {
        ++records;
        Check(record.what == kivel::relay::kMonitorEvent || record.what == kivel::relay::kMonitorHello);
        ssize_t flat = record.FlattenedSize();
        Check(flat >= 0 && static_cast<size_t>(flat) <= kMaxCaptureRecordBytes);
        std::string flattened(static_cast<size_t>(flat), '\0');
        Check(record.Flatten(flattened.data(), flat) == B_OK);
        rebuilt += Little32(static_cast<uint32>(flat)) + flattened;
        MonitorEvent event = MonitorEvent::From(record);
        Check(!text.Line(event).empty());
        std::string line = json.Line(event);
        Check(line.front() == '{' && line.back() == '\n');
    }
    Check(records * 4 + 12 <= size);
    if (result == CaptureReader::Result::kEnd)
        Check(rebuilt.size() == size && std::memcmp(rebuilt.data(), data, size) == 0);
    else
        Check(!error.empty());
    std::fclose(file);
    return 0;
}
