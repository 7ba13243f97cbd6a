// BMessage: a command code and named, typed fields; the unit of every exchange in the kit.
//
// A field holds one or more values of one type, in the order they were added; fields keep the
// order in which they were first added. Fixed-size values (integers, bool, float, double) are
// stored by value; strings, raw data and messages by copy. A message owns everything in it.
//
// A message is not thread-safe: one thread at a time may use it.
#ifndef KIVEL_PLATFORM_MESSAGE_H
#define KIVEL_PLATFORM_MESSAGE_H

#include <memory>

#include "AppDefs.h"
#include "Errors.h"
#include "OS.h"
#include "SupportDefs.h"
#include "TypeConstants.h"

class BHandler;
class BMessenger;

namespace kivel::platform {
struct MessageData;
class MessageAccess;
} // namespace kivel::platform

// Limits on what a message may hold, and so on what a flattened message may claim. Parsing
// refuses anything beyond them before it allocates.
constexpr size_t B_MESSAGE_MAX_FLATTENED_SIZE = 64u * 1024u * 1024u;
constexpr int32 B_MESSAGE_MAX_FIELDS = 4096;
constexpr int32 B_MESSAGE_MAX_ITEMS = 1 << 20;
constexpr int32 B_MESSAGE_MAX_DEPTH = 32;
constexpr size_t B_MESSAGE_MAX_NAME_LENGTH = 255;

class BMessage {
public:
    uint32 what;

    BMessage();
    explicit BMessage(uint32 what);
    // Copies `what` and the fields. The copy is not a received message: it owes no reply.
    BMessage(const BMessage& other);
    BMessage& operator=(const BMessage& other);
    // A received message whose sender still waits and that was never answered answers
    // B_NO_REPLY here, so no sender is left waiting for a message that is gone.
    virtual ~BMessage();

    // --- Inspection. Field order is the order of first addition.
    status_t GetInfo(type_code typeRequested, int32 index, char** nameFound, type_code* typeFound,
                     int32* countFound = NULL) const;
    status_t GetInfo(const char* name, type_code* typeFound, int32* countFound = NULL) const;
    status_t GetInfo(const char* name, type_code* typeFound, bool* fixedSize) const;
    int32 CountNames(type_code type) const;
    bool IsEmpty() const;
    void PrintToStream() const;
    status_t Rename(const char* oldName, const char* newName);

    // --- Delivery and reply state.
    bool WasDelivered() const;
    bool IsSourceWaiting() const;
    bool IsSourceRemote() const;
    bool IsReply() const;
    // Previous() is not kept: null.
    const BMessage* Previous() const;
    // The sender's reply target; for a sender that waits on its own connection, a messenger
    // that only names its team (Team() is right, IsValid() is false).
    BMessenger ReturnAddress() const;

    // Answers the message to whoever waits for it. A message is answered at most once
    // (B_DUPLICATE_REPLY after that); a message that was never delivered has no one to answer
    // (B_BAD_REPLY). The reply is copied; it stays the caller's.
    status_t SendReply(uint32 command, BHandler* replyTo = NULL);
    status_t SendReply(BMessage* reply, BHandler* replyTo = NULL,
                       bigtime_t timeout = B_INFINITE_TIMEOUT);
    status_t SendReply(BMessage* reply, BMessenger replyTo, bigtime_t timeout = B_INFINITE_TIMEOUT);
    status_t SendReply(uint32 command, BMessage* replyToReply);
    status_t SendReply(BMessage* reply, BMessage* replyToReply,
                       bigtime_t sendTimeout = B_INFINITE_TIMEOUT,
                       bigtime_t replyTimeout = B_INFINITE_TIMEOUT);

    // --- Flattened form: our own versioned, little-endian format. Unflatten checks every
    // count and length against the bytes given and the limits above; on failure the message is
    // left as it was and the status says why (B_BAD_DATA, B_NOT_A_MESSAGE, ...).
    ssize_t FlattenedSize() const;
    status_t Flatten(char* buffer, ssize_t size) const;
    status_t Unflatten(const char* flatBuffer, size_t size);

    // --- Adding. A name already used with another type gives B_BAD_TYPE.
    status_t AddData(const char* name, type_code type, const void* data, ssize_t numBytes,
                     bool isFixedSize = true, int32 count = 1);
    status_t AddString(const char* name, const char* string);
    status_t AddInt8(const char* name, int8 value);
    status_t AddInt16(const char* name, int16 value);
    status_t AddInt32(const char* name, int32 value);
    status_t AddInt64(const char* name, int64 value);
    status_t AddBool(const char* name, bool value);
    status_t AddFloat(const char* name, float value);
    status_t AddDouble(const char* name, double value);
    status_t AddMessage(const char* name, const BMessage* message);
    status_t AddMessenger(const char* name, const BMessenger& messenger);

    // --- Removing. MakeEmpty keeps `what`.
    status_t RemoveData(const char* name, int32 index = 0);
    status_t RemoveName(const char* name);
    status_t MakeEmpty();

    // --- Finding. Out-parameters are untouched on failure. B_NAME_NOT_FOUND when there is no
    // such field, B_BAD_TYPE when it holds another type, B_BAD_INDEX past its last value.
    // Pointers handed out stay valid until the field is changed or the message destroyed.
    status_t FindData(const char* name, type_code type, const void** data, ssize_t* numBytes) const;
    status_t FindData(const char* name, type_code type, int32 index, const void** data,
                      ssize_t* numBytes) const;
    status_t FindString(const char* name, const char** string) const;
    status_t FindString(const char* name, int32 index, const char** string) const;
    status_t FindInt8(const char* name, int8* value) const;
    status_t FindInt8(const char* name, int32 index, int8* value) const;
    status_t FindInt16(const char* name, int16* value) const;
    status_t FindInt16(const char* name, int32 index, int16* value) const;
    status_t FindInt32(const char* name, int32* value) const;
    status_t FindInt32(const char* name, int32 index, int32* value) const;
    status_t FindInt64(const char* name, int64* value) const;
    status_t FindInt64(const char* name, int32 index, int64* value) const;
    status_t FindBool(const char* name, bool* value) const;
    status_t FindBool(const char* name, int32 index, bool* value) const;
    status_t FindFloat(const char* name, float* value) const;
    status_t FindFloat(const char* name, int32 index, float* value) const;
    status_t FindDouble(const char* name, double* value) const;
    status_t FindDouble(const char* name, int32 index, double* value) const;
    status_t FindMessage(const char* name, BMessage* message) const;
    status_t FindMessage(const char* name, int32 index, BMessage* message) const;
    status_t FindMessenger(const char* name, BMessenger* messenger) const;
    status_t FindMessenger(const char* name, int32 index, BMessenger* messenger) const;

    // The value itself, or 0 when no int32 value stands at that index: for callers that treat a
    // missing value as zero.
    int32 FindInt32(const char* name, int32 index = 0) const;

    // --- Replacing the value at an index (0 by default) of an existing field.
    status_t ReplaceData(const char* name, type_code type, const void* data, ssize_t numBytes);
    status_t ReplaceData(const char* name, type_code type, int32 index, const void* data,
                         ssize_t numBytes);
    status_t ReplaceString(const char* name, const char* string);
    status_t ReplaceString(const char* name, int32 index, const char* string);
    status_t ReplaceInt8(const char* name, int8 value);
    status_t ReplaceInt8(const char* name, int32 index, int8 value);
    status_t ReplaceInt16(const char* name, int16 value);
    status_t ReplaceInt16(const char* name, int32 index, int16 value);
    status_t ReplaceInt32(const char* name, int32 value);
    status_t ReplaceInt32(const char* name, int32 index, int32 value);
    status_t ReplaceInt64(const char* name, int64 value);
    status_t ReplaceInt64(const char* name, int32 index, int64 value);
    status_t ReplaceBool(const char* name, bool value);
    status_t ReplaceBool(const char* name, int32 index, bool value);
    status_t ReplaceFloat(const char* name, float value);
    status_t ReplaceFloat(const char* name, int32 index, float value);
    status_t ReplaceDouble(const char* name, double value);
    status_t ReplaceDouble(const char* name, int32 index, double value);
    status_t ReplaceMessage(const char* name, const BMessage* message);
    status_t ReplaceMessage(const char* name, int32 index, const BMessage* message);

    // --- Presence of a value of that type at that index.
    bool HasData(const char* name, type_code type, int32 index = 0) const;
    bool HasString(const char* name, int32 index = 0) const;
    bool HasInt8(const char* name, int32 index = 0) const;
    bool HasInt16(const char* name, int32 index = 0) const;
    bool HasInt32(const char* name, int32 index = 0) const;
    bool HasInt64(const char* name, int32 index = 0) const;
    bool HasBool(const char* name, int32 index = 0) const;
    bool HasFloat(const char* name, int32 index = 0) const;
    bool HasDouble(const char* name, int32 index = 0) const;
    bool HasMessage(const char* name, int32 index = 0) const;
    bool HasMessenger(const char* name, int32 index = 0) const;

private:
    friend class kivel::platform::MessageAccess;
    std::unique_ptr<kivel::platform::MessageData> fData;
};

#endif
