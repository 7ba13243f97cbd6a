// The file `kivel monitor --capture` writes and `--read` shows again: the daemon's greeting and
// every event it sent, contents included, so that traffic watched on one machine can be looked
// at on another.
//
// The form is ours: the eight bytes "kvlmcap\n", a version (uint32, little-endian), then one
// record per message: its length (uint32, little-endian) and the message flattened, which is
// itself a versioned little-endian form. Reading it is reading outside input: every length is
// checked against what a record may hold and against the bytes there are before anything is
// allocated, and every record must be a monitor's greeting or event.
#ifndef KIVEL_TOOLS_MONITOR_CAPTURE_H
#define KIVEL_TOOLS_MONITOR_CAPTURE_H

#include <cstdio>
#include <string>

#include <Message.h>

namespace kivel::tool {

constexpr char kCaptureMagic[8] = {'k', 'v', 'l', 'm', 'c', 'a', 'p', '\n'};
constexpr uint32 kCaptureVersion = 1;
// The most a record may hold: an event with a request and an answer as large as the daemon
// shows monitors, and room for the rest of it.
constexpr size_t kMaxCaptureRecordBytes = 2 * 1024 * 1024 + 64 * 1024;

// Writes a capture to a file it makes or replaces: only ever a regular file (not a device, a
// pipe or a link), so that a mistyped name cannot overwrite /dev/something.
class CaptureWriter {
public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Opens `path` and writes the header. False with `error` set when it cannot; `refused`
    // says whether it was there already as something other than a regular file.
    bool Open(const std::string& path, std::string* error, bool* refused);
    // One record; false with `error` set when the write failed or the message is too large.
    bool Write(const BMessage& message, std::string* error);
    // Closes the file; false with `error` set when that reports a failed write.
    bool Close(std::string* error);

private:
    bool WriteAll(const char* data, size_t size, std::string* error);

    int fFd = -1;
    std::string fPath;
};

// Reads a capture from an open stream, record by record.
class CaptureReader {
public:
    enum class Result { kRecord, kEnd, kBad };

    explicit CaptureReader(std::FILE* file) : fFile(file) {}

    // The header: false with `error` set when the stream holds no capture this reader reads.
    bool Start(std::string* error);
    // The next record into `message`; kBad with `error` set when it is damaged or cut short.
    Result Next(BMessage* message, std::string* error);

private:
    std::FILE* fFile;
    uint64 fRecord = 0; // records read, for the errors
    std::string fBuffer;
};

} // namespace kivel::tool

#endif
