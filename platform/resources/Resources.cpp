// BResources: reads a file's container once and answers lookups from memory.
#include "Resources.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "ElfResources.h"
#include "ResourceContainer.h"
#include "Sys.h"

namespace kivel::platform {

// Each resource's data lives in its own std::string, so LoadResource's pointers are aligned as
// the allocator aligns, and are never null, even for empty data.
struct ResourceSet {
    // In container order, which is what the index lookups count by. Pointers handed to callers
    // point into these items, so the vector must not change once it is in fSet.
    std::vector<ResourceItem> items;

    const ResourceItem* Find(type_code type, int32 id) const
    {
        // At most one item can match, because ParseContainer refuses a repeated type and id.
        for (const ResourceItem& item : items) {
            if (item.type == type && item.id == id)
                return &item;
        }
        return nullptr;
    }

    const ResourceItem* Find(type_code type, const char* name) const
    {
        // Unlike ids, names may repeat within a type; the first in container order wins. The name
        // must not be null, which the callers check before calling.
        for (const ResourceItem& item : items) {
            if (item.type == type && item.name == name)
                return &item;
        }
        return nullptr;
    }
};

namespace {

// Small data can sit inside the std::string object itself, which is aligned only as the object
// is; reserving past the inline capacity puts every resource on the heap.
void MoveToHeap(ResourceItem* item)
{
    // Must exceed the inline capacity of the standard library's string, which is 15 characters in
    // libstdc++ and 22 in libc++ on 64-bit systems. Empty data gets a heap block too.
    constexpr size_t kPastInlineCapacity = 32;
    if (item->data.capacity() < kPastInlineCapacity)
        item->data.reserve(kPastInlineCapacity);
}

status_t ReadFile(const char* path, std::vector<ResourceItem>* items)
{
    sys::UniqueFd fd;
    if (status_t status = sys::Open(path, O_RDONLY, &fd); status != B_OK)
        return status;
    std::string bytes;
    status_t status = ReadContainerBytes(fd.Get(), &bytes);
    if (status != B_OK)
        return status;
    // Bytes that are not a container can only have come from an ELF section (a bare file
    // without the magic was already refused): the file is damaged, not of another kind.
    status = ParseContainer(bytes, items);
    return status == B_BAD_TYPE ? B_BAD_DATA : status;
}

} // namespace
} // namespace kivel::platform

using kivel::platform::ResourceItem;
using kivel::platform::ResourceSet;

BResources::BResources() : fInitStatus(B_NO_INIT) {}

BResources::~BResources() = default;

status_t BResources::SetTo(const char* path)
{
    // Drops the old resources first, so a failed SetTo leaves the object empty, not on its
    // previous file. Pointers obtained earlier become invalid here.
    Unset();
    if (path == nullptr)
        return fInitStatus = B_BAD_VALUE;
    // Filled on the side and moved to fSet only after everything succeeded, so fSet is set exactly
    // when the status is B_OK.
    auto set = std::make_unique<ResourceSet>();
    status_t status = kivel::platform::ReadFile(path, &set->items);
    if (status != B_OK)
        return fInitStatus = status;
    // Has to happen before any pointer is handed out, since reserving can reallocate the data.
    for (ResourceItem& item : set->items)
        kivel::platform::MoveToHeap(&item);
    fSet = std::move(set);
    return fInitStatus = B_OK;
}

void BResources::Unset()
{
    // Frees the memory behind every pointer that LoadResource and GetResourceInfo returned.
    fSet.reset();
    fInitStatus = B_NO_INIT;
}

status_t BResources::InitCheck() const
{
    return fInitStatus;
}

int32 BResources::CountResources() const
{
    // An unset object and a container without resources both give 0; InitCheck tells them apart.
    return fSet ? int32(fSet->items.size()) : 0;
}

const void* BResources::LoadResource(type_code type, int32 id, size_t* outSize)
{
    // The result stays owned by this object: the caller must not free it, nor use it after the
    // next SetTo or Unset. When nothing is found, outSize is left as it was.
    const ResourceItem* item = fSet ? fSet->Find(type, id) : nullptr;
    if (item == nullptr)
        return nullptr;
    if (outSize != nullptr)
        *outSize = item->data.size();
    return item->data.data();
}

const void* BResources::LoadResource(type_code type, const char* name, size_t* outSize)
{
    // A null name is caught before Find, which would compare a std::string with it.
    const ResourceItem* item = fSet && name != nullptr ? fSet->Find(type, name) : nullptr;
    if (item == nullptr)
        return nullptr;
    if (outSize != nullptr)
        *outSize = item->data.size();
    return item->data.data();
}

bool BResources::HasResource(type_code type, int32 id)
{
    return fSet && fSet->Find(type, id) != nullptr;
}

bool BResources::HasResource(type_code type, const char* name)
{
    return fSet && name != nullptr && fSet->Find(type, name) != nullptr;
}

bool BResources::GetResourceInfo(int32 index, type_code* typeFound, int32* idFound,
                                 const char** nameFound, size_t* lengthFound)
{
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (!fSet || index < 0 || size_t(index) >= fSet->items.size())
        return false;
    const ResourceItem& item = fSet->items[size_t(index)];
    if (typeFound != nullptr)
        *typeFound = item.type;
    if (idFound != nullptr)
        *idFound = item.id;
    // Points into the stored item, so it lives only as long as the loaded set. An unnamed resource
    // gives an empty string, not null.
    if (nameFound != nullptr)
        *nameFound = item.name.c_str();
    if (lengthFound != nullptr)
        *lengthFound = item.data.size();
    return true;
}

bool BResources::GetResourceInfo(type_code type, int32 index, int32* idFound,
                                 const char** nameFound, size_t* lengthFound)
{
    if (!fSet || index < 0)
        return false;
    for (const ResourceItem& item : fSet->items) {
        // The index counts only resources of this type, as the decrement is skipped when the type
        // differs. With types A, B, A and index 1, the first A lowers it to 0, B is passed over,
        // and the second A is the answer.
        if (item.type != type || index-- > 0)
            continue;
        if (idFound != nullptr)
            *idFound = item.id;
        if (nameFound != nullptr)
            *nameFound = item.name.c_str();
        if (lengthFound != nullptr)
            *lengthFound = item.data.size();
        return true;
    }
    return false;
}

bool BResources::GetResourceInfo(type_code type, int32 id, const char** nameFound,
                                 size_t* lengthFound)
{
    const ResourceItem* item = fSet ? fSet->Find(type, id) : nullptr;
    if (item == nullptr)
        return false;
    if (nameFound != nullptr)
        *nameFound = item->name.c_str();
    if (lengthFound != nullptr)
        *lengthFound = item->data.size();
    return true;
}

bool BResources::GetResourceInfo(type_code type, const char* name, int32* idFound,
                                 size_t* lengthFound)
{
    const ResourceItem* item = fSet && name != nullptr ? fSet->Find(type, name) : nullptr;
    if (item == nullptr)
        return false;
    if (idFound != nullptr)
        *idFound = item->id;
    if (lengthFound != nullptr)
        *lengthFound = item->data.size();
    return true;
}

status_t BResources::ReadResource(type_code type, int32 id, void* data, off_t offset, size_t size)
{
    // Comes before the argument checks, so an unset object reports B_NO_INIT even for a null
    // buffer.
    if (!fSet)
        return B_NO_INIT;
    if (data == nullptr)
        return B_BAD_VALUE;
    const ResourceItem* item = fSet->Find(type, id);
    if (item == nullptr)
        return B_ENTRY_NOT_FOUND;
    // An offset equal to the size is accepted and copies nothing; this also keeps the subtraction
    // below from wrapping.
    if (offset < 0 || uint64_t(offset) > item->data.size())
        return B_BAD_VALUE;
    // Clips the copy to what is left: 4 bytes asked at offset 8 of a 10-byte resource copy 2. The
    // status is still B_OK, so a caller that needs the count must get the length from
    // GetResourceInfo.
    size_t count = std::min(size, item->data.size() - size_t(offset));
    std::memcpy(data, item->data.data() + offset, count);
    return B_OK;
}
