// BResources: the resources a program, a library or a resource file carries, read-only.
//
// A resource is a typed, numbered, named piece of data ('MIMS' 1 "BEOS:APP_SIG" ...). Programs
// and libraries carry theirs in a container embedded in the ELF file at build time (CMake's
// kivel_add_resources, the compiler kivel-rc); the file stays an ordinary program or library
// that runs, links and survives `strip`. A file holding a bare container (kivel-rc --container)
// is read the same way. The names and layouts of the application metadata are in
// AppFileInfo.h.
//
// SetTo reads every resource into memory at once, checking every length and count against the
// file and against fixed limits, so a damaged file gives an error status and never a crash or
// an unbounded allocation; later calls never touch the file again.
//
// One thread at a time may call SetTo or Unset; the readers may be called from several
// threads at once between SetTo calls.
#ifndef KIVEL_PLATFORM_RESOURCES_H
#define KIVEL_PLATFORM_RESOURCES_H

#include <memory>

#include "Errors.h"
#include "SupportDefs.h"

namespace kivel::platform {
struct ResourceSet;
} // namespace kivel::platform

class BResources {
public:
    // Not initialized: InitCheck() is B_NO_INIT until SetTo succeeds.
    BResources();
    ~BResources();
    BResources(const BResources&) = delete;
    BResources& operator=(const BResources&) = delete;

    // Reads the resources of the file at `path` (an ELF program or library, or a bare
    // container), replacing those held before. B_OK, or: B_BAD_VALUE for a null path; the
    // status of the failed open (B_ENTRY_NOT_FOUND, B_PERMISSION_DENIED, ...); B_BAD_TYPE for a
    // file that is neither ELF nor a container; B_NAME_NOT_FOUND for an ELF file that carries
    // no resources; B_BAD_DATA for a damaged file or container; B_UNSUPPORTED for a container
    // of a later format. On failure the object holds no resources and InitCheck returns the
    // same status.
    status_t SetTo(const char* path);
    void Unset();
    status_t InitCheck() const;

    // The resource's bytes, or null when there is none of that type and id (or name). The
    // pointer belongs to this object and stays valid until SetTo, Unset or destruction; the data
    // is aligned for any fundamental type. `outSize`, when given, receives the size (untouched
    // when null is returned).
    const void* LoadResource(type_code type, int32 id, size_t* outSize);
    const void* LoadResource(type_code type, const char* name, size_t* outSize);

    bool HasResource(type_code type, int32 id);
    bool HasResource(type_code type, const char* name);

    // The resource at `index` in container order (0 is the first). False past the last one;
    // the out-arguments that are given are then untouched. `name` points into this object,
    // valid as LoadResource's pointers are.
    bool GetResourceInfo(int32 index, type_code* typeFound, int32* idFound, const char** nameFound,
                         size_t* lengthFound);
    // The `index`th resource of type `type`, in container order.
    bool GetResourceInfo(type_code type, int32 index, int32* idFound, const char** nameFound,
                         size_t* lengthFound);
    bool GetResourceInfo(type_code type, int32 id, const char** nameFound, size_t* lengthFound);
    bool GetResourceInfo(type_code type, const char* name, int32* idFound, size_t* lengthFound);

    // Copies the resource's bytes from `offset` on into `data`, at most `size` bytes, fewer when
    // the resource ends first. B_OK; B_NO_INIT before a successful SetTo; B_BAD_VALUE for a null
    // `data` or an offset outside the resource; B_ENTRY_NOT_FOUND when there is no such
    // resource.
    status_t ReadResource(type_code type, int32 id, void* data, off_t offset, size_t size);

    // How many resources there are (0 when not initialized).
    int32 CountResources() const;

private:
    std::unique_ptr<kivel::platform::ResourceSet> fSet;
    status_t fInitStatus;
};

#endif
