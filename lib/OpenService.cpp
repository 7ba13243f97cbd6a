// OpenService: from a service's name and group to a relay messenger for it.
#include <cstdio>
#include <cstring>

#include <Alert.h>
#include <Entry.h>
#include <File.h>
#include <Query.h>
#include <Roster.h>
#include <Volume.h>
#include <VolumeRoster.h>

#include "kivel.h"

namespace {

constexpr const char* kServiceFileType = "application/x-BMessageProtocol";
constexpr const char* kRelayDaemonSignature = "application/x-vnd.hdw-KIVEL";

// The longest values the lookup keeps. A longer one is refused, never cut: a cut node or
// signature would send requests to the wrong place.
constexpr size_t kMaxNodeLength = 63;
constexpr size_t kMaxSignatureLength = 239;
constexpr size_t kMaxTypeIdLength = 7;
constexpr size_t kAttrBufferSize = 256;
constexpr size_t kAttrReadLength = 255;

void ShowAlert(const char* text)
{
    BAlert* alert = new BAlert("", text, "OK", NULL, NULL, B_WIDTH_FROM_WIDEST, B_STOP_ALERT);
    alert->Go();
}

// One string attribute into `copy` (of `limit` characters and a terminator). A value stored
// without its terminating zero ends where its bytes end. False, after the alert that says
// why, when it cannot be read or is too long.
bool ReadStringAttr(BFile& file, const char* name, char* buffer, char* copy, size_t limit)
{
    std::memset(buffer, 0, kAttrBufferSize);
    ssize_t read = file.ReadAttr(name, B_STRING_TYPE, 0, buffer, kAttrReadLength);
    if (read < 0) {
        if (read == B_FILE_ERROR)
            ShowAlert("OpenService( ):  ReadAttr( ) returned B_FILE_ERROR");
        else if (read == B_ENTRY_NOT_FOUND)
            ShowAlert("OpenService( ):  ReadAttr( ) returned B_ENTRY_NOT_FOUND");
        else
            ShowAlert("OpenService( ):  ReadAttr( ) returned an undocumented error");
        return false;
    }
    size_t length = strnlen(buffer, static_cast<size_t>(read));
    if (length > limit) {
        char text[128];
        std::snprintf(text, sizeof text, "OpenService( ):  %s is longer than %zu characters", name, limit);
        ShowAlert(text);
        return false;
    }
    std::memcpy(copy, buffer, length);
    copy[length] = '\0';
    return true;
}

// The service file of `group_name` among the query's results: the first one that lies
// directly in a directory of that name. A result whose parent cannot be told does not match.
bool FindInGroup(BQuery& query, const char* group_name, BEntry* result)
{
    while (query.GetNextEntry(result, false) == B_OK) {
        BEntry* parent = new BEntry;
        char parentName[B_FILE_NAME_LENGTH];
        bool matches = result->GetParent(parent) == B_OK && parent->GetName(parentName) == B_OK
                       && std::strcmp(parentName, group_name) == 0;
        delete parent;
        if (matches)
            return true;
    }
    return false;
}

} // namespace

KIVEL_Messenger* OpenService(const char* group_name, const char* service_name, int32* what_out)
{
    KIVEL_Messenger* result = nullptr;

    BVolumeRoster* volumeRoster = new BVolumeRoster;
    BVolume bootVolume;
    BQuery* query = nullptr;
    BEntry* entry = nullptr;
    if (volumeRoster->GetBootVolume(&bootVolume) == B_OK) {
        query = new BQuery;
        query->SetVolume(&bootVolume);
        query->PushAttr("BEOS:TYPE");
        query->PushString(kServiceFileType, false);
        query->PushOp(B_EQ);
        query->PushAttr("name");
        query->PushString(service_name, false);
        query->PushOp(B_EQ);
        query->PushOp(B_AND);
        entry = new BEntry;
        if (query->Fetch() == B_OK && FindInGroup(*query, group_name, entry)) {
            char node[kMaxNodeLength + 1] = "";
            char signature[kMaxSignatureLength + 1] = "";
            char typeId[kMaxTypeIdLength + 1] = {}; // a short identifier leaves zero bytes
            bool haveNode = false;
            bool haveSignature = false;

            BFile* file = new BFile(entry, B_READ_ONLY);
            if (file->InitCheck() != B_OK) {
                ShowAlert("OpenService( ):  BMessageProtocols_file->InitCheck( ) failed.");
            } else {
                char buffer[kAttrBufferSize];
                haveNode = ReadStringAttr(*file, "META:snode", buffer, node, kMaxNodeLength);
                haveSignature = ReadStringAttr(*file, "META:ssig", buffer, signature, kMaxSignatureLength);
                if (ReadStringAttr(*file, "META:tid", buffer, typeId, kMaxTypeIdLength)) {
                    *what_out = 0;
                    for (int i = 0; i < 4; ++i)
                        *what_out = static_cast<int32>((static_cast<uint32>(*what_out) << 8)
                                                       | static_cast<unsigned char>(typeId[i]));
                }
            }
            delete file;

            app_info daemonInfo;
            if (be_roster->GetAppInfo(kRelayDaemonSignature, &daemonInfo) != B_OK) {
                ShowAlert("OpenService( ): Please start kiveld before trying to use kivel.");
            } else if (haveNode && haveSignature) {
                // Without a node and a signature to name, a messenger could reach no server.
                BMessenger* daemon = new BMessenger(kRelayDaemonSignature, daemonInfo.team);
                result = new KIVEL_Messenger(*daemon, node, signature);
                delete daemon;
            }
        }
    }
    delete entry;
    delete query;
    delete volumeRoster;
    return result;
}
