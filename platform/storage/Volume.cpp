/*
 * Keeps a volume as a device number, a status and a malloc'd root path, which belong together.
 * SetTo looks up the boot volume and passes the result to VolumeAccess::Set, which fills in all
 * three; Unset takes them back to the empty state. The queries test fCStatus before they use
 * fRoot, which is null in an unset volume.
 */
#include "Volume.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/statvfs.h>

#include "BootVolume.h"
#include "OS.h"
#include "StorageAccess.h"
#include "Sys.h"

namespace {

char* CopyString(const char* text)
{
    return text != nullptr ? ::strdup(text) : nullptr;
}

} // namespace

BVolume::BVolume() : fDevice(-1), fCStatus(B_NO_INIT), fRoot(nullptr) {}

BVolume::BVolume(dev_t device) : BVolume()
{
    SetTo(device);
}

BVolume::BVolume(const BVolume& other)
    : fDevice(other.fDevice), fCStatus(other.fCStatus), fRoot(CopyString(other.fRoot))
{
}

BVolume& BVolume::operator=(const BVolume& other)
{
    if (this != &other) {
        char* root = CopyString(other.fRoot);
        std::free(fRoot);
        fRoot = root;
        fDevice = other.fDevice;
        fCStatus = other.fCStatus;
    }
    return *this;
}

BVolume::~BVolume()
{
    std::free(fRoot);
}

status_t BVolume::InitCheck() const
{
    return fCStatus;
}

status_t BVolume::SetTo(dev_t device)
{
    // Clearing first means a failed lookup leaves no old device or path behind, only the error in
    // fCStatus.
    Unset();
    std::string root;
    dev_t bootDevice;
    status_t status = kivel::platform::storage::FindBootVolume(root, bootDevice);
    // The boot volume's device is the one accepted. bootDevice starts uninitialized, so it is
    // compared only after a successful lookup.
    if (status == B_OK && bootDevice != device)
        status = B_BAD_VALUE;
    if (status != B_OK) {
        fCStatus = status;
        return status;
    }
    kivel::platform::storage::VolumeAccess::Set(*this, device, root);
    return B_OK;
}

void BVolume::Unset()
{
    std::free(fRoot);
    fRoot = nullptr;
    fDevice = -1;
    fCStatus = B_NO_INIT;
}

dev_t BVolume::Device() const
{
    return fDevice;
}

status_t BVolume::GetName(char* name) const
{
    if (name == nullptr)
        return B_BAD_VALUE;
    if (fCStatus != B_OK)
        return B_NO_INIT;
    // "/mnt/data" gives "data"; "/" has nothing after its slash, so the whole path serves as the
    // name.
    const char* slash = std::strrchr(fRoot, '/');
    const char* leaf = slash != nullptr && slash[1] != '\0' ? slash + 1 : fRoot;
    // The caller's buffer must hold B_FILE_NAME_LENGTH bytes: strncpy pads short names with zeros,
    // and leaves a long one unterminated, hence the next line.
    std::strncpy(name, leaf, B_FILE_NAME_LENGTH - 1);
    name[B_FILE_NAME_LENGTH - 1] = '\0';
    return B_OK;
}

bool BVolume::KnowsAttr() const
{
    if (fCStatus != B_OK)
        return false;
    // A file system without user xattrs (some network and FUSE ones) says so for any listing.
    size_t size;
    // Size 0 only asks for the length. LastError is read only after a failure, and any error but
    // ENOTSUP counts as knowing attributes.
    return kivel::platform::sys::ListXattr(-1, fRoot, nullptr, 0, &size) == B_OK
           || kivel::platform::sys::LastError().error != ENOTSUP;
}

bool BVolume::KnowsQuery() const
{
    // Queries are answered by walking the tree, so any volume with attributes answers them.
    return KnowsAttr();
}

bool BVolume::IsReadOnly() const
{
    struct statvfs info;
    return fCStatus == B_OK && ::statvfs(fRoot, &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

bool BVolume::operator==(const BVolume& other) const
{
    // Without two usable volumes only the statuses compare, so two unset volumes are equal and no
    // null path reaches strcmp.
    if (fCStatus != B_OK || other.fCStatus != B_OK)
        return fCStatus == other.fCStatus;
    return fDevice == other.fDevice && std::strcmp(fRoot, other.fRoot) == 0;
}

namespace kivel::platform::storage {

void VolumeAccess::Set(BVolume& volume, dev_t device, const std::string& root)
{
    char* copy = ::strdup(root.c_str());
    std::free(volume.fRoot);
    volume.fRoot = copy;
    volume.fDevice = device;
    // After a failed copy fRoot is null, and this status keeps the queries away from it.
    volume.fCStatus = copy != nullptr ? B_OK : B_NO_MEMORY;
}

} // namespace kivel::platform::storage
