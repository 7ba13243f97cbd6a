/*
 * Moves the daemon's messages into a flat file and back out. Open has to succeed before Write: it
 * settles that the path is a regular file, empties it and puts down the header, and each Write
 * then appends one record through WriteAll. Reading mirrors this: Start consumes the header, then
 * Next is called until it returns something other than kRecord. Both sides share the byte-order
 * helpers and the record limit, so a record the writer accepts is never too long for the reader.
 */
#include "MonitorCapture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "RelayProtocol.h"

namespace kivel::tool {

namespace {

void PutLittle32(char* out, uint32 value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32 GetLittle32(const unsigned char* in)
{
    // Each byte is widened to uint32 before its shift; left as an int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return uint32(in[0]) | uint32(in[1]) << 8 | uint32(in[2]) << 16 | uint32(in[3]) << 24;
}

} // namespace

CaptureWriter::~CaptureWriter()
{
    // An error from this close is lost, so a caller that must know whether the data arrived calls
    // Close first.
    if (fFd >= 0)
        ::close(fFd);
}

bool CaptureWriter::Open(const std::string& path, std::string* error, bool* refused)
{
    *refused = false;
    fPath = path;
    // Not truncated before it is known to be a regular file; not followed if a link; not
    // waited on if a pipe without a reader. Readable by its owner alone when made: it holds
    // what clients sent.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // O_NOFOLLOW reports a link as ELOOP, O_NONBLOCK a pipe without a reader as ENXIO, and a
    // directory gives EISDIR.
    if (fd < 0) {
        *refused = errno == ELOOP || errno == ENXIO || errno == EISDIR;
        *error = *refused ? fmt::format("{}: not a regular file: a capture is written over regular files only", path)
                          : fmt::format("cannot write {}: {}", path, std::strerror(errno));
        return false;
    }
    // Asks about the open descriptor, not the path, so the answer holds for the very file written
    // to. Devices, and pipes that have a reader, open without error and are turned away here.
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *refused = true;
        *error = fmt::format("{}: not a regular file: a capture is written over regular files only", path);
        return false;
    }
    // Clearing the flags drops O_NONBLOCK, which was wanted for the open alone. The error text is
    // made before close, which may change errno.
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
        *error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
        ::close(fd);
        return false;
    }
    fFd = fd;
    char header[sizeof kCaptureMagic + 4];
    std::memcpy(header, kCaptureMagic, sizeof kCaptureMagic);
    PutLittle32(header + sizeof kCaptureMagic, kCaptureVersion);
    return WriteAll(header, sizeof header, error);
}

bool CaptureWriter::WriteAll(const char* data, size_t size, std::string* error)
{
    while (size > 0) {
        ssize_t written = ::write(fFd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno, so EIO stands in for it; returning here also keeps
        // the loop from spinning.
        if (written <= 0) {
            *error = fmt::format("cannot write {}: {}", fPath, std::strerror(written < 0 ? errno : EIO));
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool CaptureWriter::Write(const BMessage& message, std::string* error)
{
    ssize_t size = message.FlattenedSize();
    if (size < 0 || static_cast<size_t>(size) > kMaxCaptureRecordBytes) {
        *error = fmt::format("cannot write {}: a record of {} bytes is more than {} may hold", fPath, size,
                             kMaxCaptureRecordBytes);
        return false;
    }
    // Length and message share one buffer: a message of 100 bytes makes a record of 104 that
    // starts 64 00 00 00 in hex.
    std::string record(4 + static_cast<size_t>(size), '\0');
    PutLittle32(record.data(), static_cast<uint32>(size));
    if (message.Flatten(record.data() + 4, size) != B_OK) {
        *error = fmt::format("cannot write {}: the event does not flatten", fPath);
        return false;
    }
    return WriteAll(record.data(), record.size(), error);
}

bool CaptureWriter::Close(std::string* error)
{
    // Closing a writer that was never opened succeeds; the monitor calls this on quitting even
    // without a capture.
    if (fFd < 0)
        return true;
    int fd = fFd;
    // Forgotten before the close, so that the destructor does not close the same number again when
    // this one fails.
    fFd = -1;
    if (::close(fd) != 0) {
        *error = fmt::format("cannot write {}: {}", fPath, std::strerror(errno));
        return false;
    }
    return true;
}

bool CaptureReader::Start(std::string* error)
{
    unsigned char header[sizeof kCaptureMagic + 4];
    size_t got = std::fread(header, 1, sizeof header, fFile);
    // ReadCapture tells an I/O error from bad data by the words "cannot read" at the start of this
    // text.
    if (std::ferror(fFile)) {
        *error = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    if (got < sizeof kCaptureMagic || std::memcmp(header, kCaptureMagic, sizeof kCaptureMagic) != 0) {
        *error = "not a capture of kivel monitor";
        return false;
    }
    if (got < sizeof header) {
        *error = "cut short: the header ends before its version";
        return false;
    }
    uint32 version = GetLittle32(header + sizeof kCaptureMagic);
    if (version != kCaptureVersion) {
        *error = fmt::format("capture version {}: this kivel reads version {}", version, kCaptureVersion);
        return false;
    }
    return true;
}

CaptureReader::Result CaptureReader::Next(BMessage* message, std::string* error)
{
    unsigned char length[4];
    size_t got = std::fread(length, 1, sizeof length, fFile);
    // Only an end exactly between two records is a clean one; one to three bytes of a length count
    // as cut short.
    if (got == 0 && std::feof(fFile))
        return Result::kEnd;
    uint64 record = ++fRecord;
    if (std::ferror(fFile)) {
        *error = std::string("cannot read it: ") + std::strerror(errno);
        return Result::kBad;
    }
    if (got < sizeof length) {
        *error = fmt::format("cut short: record {} ends inside its length", record);
        return Result::kBad;
    }
    uint32 size = GetLittle32(length);
    if (size > kMaxCaptureRecordBytes) {
        *error = fmt::format("record {} says it holds {} bytes, more than the {} a record may hold", record, size,
                             kMaxCaptureRecordBytes);
        return Result::kBad;
    }
    // Read in pieces, so that a length that promises more than the file holds costs no more
    // than the file.
    fBuffer.clear();
    char piece[64 * 1024];
    while (fBuffer.size() < size) {
        // A record of 150000 bytes is read as 65536, 65536 and 18928.
        size_t want = std::min(sizeof piece, size - fBuffer.size());
        size_t read = std::fread(piece, 1, want, fFile);
        fBuffer.append(piece, read);
        if (read < want)
            break;
    }
    if (std::ferror(fFile)) {
        *error = std::string("cannot read it: ") + std::strerror(errno);
        return Result::kBad;
    }
    if (fBuffer.size() < size) {
        *error = fmt::format("cut short: record {} ends after {} of its {} bytes", record, fBuffer.size(), size);
        return Result::kBad;
    }
    // Unflattened into a local first, so the caller's message changes only when the record is
    // good.
    BMessage read;
    if (read.Unflatten(fBuffer.data(), fBuffer.size()) != B_OK) {
        *error = fmt::format("record {} is damaged: not a flattened message", record);
        return Result::kBad;
    }
    // ReadCapture takes whatever is not a greeting for an event, so other kinds must stop here.
    if (read.what != relay::kMonitorEvent && read.what != relay::kMonitorHello) {
        *error = fmt::format("record {} is no event of the relay daemon", record);
        return Result::kBad;
    }
    *message = read;
    return Result::kRecord;
}

} // namespace kivel::tool
