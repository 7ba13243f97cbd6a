// Locating the resource section through the ELF section headers, with libelf.
#include "ElfResources.h"

#include <cstring>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <sys/stat.h>

#include "ResourceContainer.h"
#include "Sys.h"

namespace kivel::platform {
namespace {

struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

bool InitLibelf()
{
    // elf_version must be called once before any other libelf call; it only sets a global.
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    return ready;
}

// Where the section's bytes lie in the file. Every value comes from the file itself, so each
// is checked against the file's size before anyone reads or allocates by it.
struct Extent {
    uint64_t offset = 0;
    uint64_t size = 0;
};

bool LooksLikeElf(std::string_view bytes)
{
    return bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
}

// Past the magic, anything libelf cannot make sense of is a damaged ELF file.
status_t FindSection(Elf* elf, uint64_t fileSize, Extent* extent)
{
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF)
        return B_BAD_DATA;
    elf_errno(); // forget an error left over from earlier calls on this thread

    // libelf quietly sees no sections when the section headers lie past the end of a truncated
    // file; that is damage, not a file without resources.
    GElf_Ehdr header;
    size_t count = 0;
    if (gelf_getehdr(elf, &header) == nullptr || elf_getshdrnum(elf, &count) != 0)
        return B_BAD_DATA;
    if (header.e_shoff == 0)
        return B_NAME_NOT_FOUND; // no section headers at all: nothing can be found by name
    // The header's own count, unless it is 0 and the real one is kept in section 0.
    const uint64_t claimed = header.e_shnum != 0 ? header.e_shnum : count;
    if (claimed == 0 || header.e_shentsize == 0 || header.e_shoff > fileSize
        || claimed > (fileSize - header.e_shoff) / header.e_shentsize)
        return B_BAD_DATA;

    size_t namesIndex = 0;
    if (elf_getshdrstrndx(elf, &namesIndex) != 0)
        return B_BAD_DATA;

    Elf_Scn* section = nullptr;
    while ((section = elf_nextscn(elf, section)) != nullptr) {
        GElf_Shdr sectionHeader;
        if (gelf_getshdr(section, &sectionHeader) == nullptr)
            return B_BAD_DATA;
        const char* name = elf_strptr(elf, namesIndex, sectionHeader.sh_name);
        if (name == nullptr || std::string_view(name) != kResourceSectionName)
            continue;
        // A section without file contents (as `objcopy --only-keep-debug` leaves them) has
        // no container to read.
        if (sectionHeader.sh_type == SHT_NOBITS)
            return B_BAD_DATA;
        if (sectionHeader.sh_offset > fileSize
            || sectionHeader.sh_size > fileSize - sectionHeader.sh_offset
            || sectionHeader.sh_size > kMaxContainerSize)
            return B_BAD_DATA;
        extent->offset = sectionHeader.sh_offset;
        extent->size = sectionHeader.sh_size;
        return B_OK;
    }
    // elf_nextscn also ends on a damaged section table; libelf says so through elf_errno.
    return elf_errno() != 0 ? B_BAD_DATA : B_NAME_NOT_FOUND;
}

status_t ReadFully(int fd, uint64_t offset, size_t size, std::string* out)
{
    std::string bytes(size, '\0');
    size_t done;
    if (status_t status = sys::ReadFullyAt(fd, bytes.data(), size, off_t(offset), &done);
        status != B_OK)
        return status;
    if (done < size)
        return B_BAD_DATA; // the file shrank under us
    *out = std::move(bytes);
    return B_OK;
}

} // namespace

status_t ReadContainerBytes(int fd, std::string* out)
{
    if (fd < 0 || out == nullptr)
        return B_BAD_VALUE;
    struct stat st;
    if (status_t status = sys::Fstat(fd, &st); status != B_OK)
        return status;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? B_IS_A_DIRECTORY : B_BAD_TYPE;
    const uint64_t fileSize = uint64_t(st.st_size);

    std::string magic;
    if (fileSize < sizeof(kContainerMagic))
        return B_BAD_TYPE;
    if (status_t status = ReadFully(fd, 0, sizeof(kContainerMagic), &magic); status != B_OK)
        return status;
    if (LooksLikeContainer(magic)) {
        if (fileSize > kMaxContainerSize)
            return B_BAD_DATA;
        return ReadFully(fd, 0, size_t(fileSize), out);
    }
    if (!LooksLikeElf(magic))
        return B_BAD_TYPE;

    if (!InitLibelf())
        return B_ERROR;
    // ELF_C_READ_MMAP maps the file instead of copying it: only the headers are touched.
    ElfHandle elf(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
    Extent extent;
    if (status_t status = FindSection(elf.get(), fileSize, &extent); status != B_OK)
        return status;
    return ReadFully(fd, extent.offset, size_t(extent.size), out);
}

status_t ReadContainerBytes(std::string_view file, std::string* out)
{
    if (out == nullptr)
        return B_BAD_VALUE;
    if (LooksLikeContainer(file)) {
        if (file.size() > kMaxContainerSize)
            return B_BAD_DATA;
        out->assign(file);
        return B_OK;
    }
    if (!LooksLikeElf(file))
        return B_BAD_TYPE;
    if (!InitLibelf())
        return B_ERROR;
    // elf_memory takes a writable image; give it a copy of its own rather than the caller's.
    std::string image(file);
    ElfHandle elf(elf_memory(image.data(), image.size()));
    Extent extent;
    if (status_t status = FindSection(elf.get(), file.size(), &extent); status != B_OK)
        return status;
    out->assign(file.substr(size_t(extent.offset), size_t(extent.size)));
    return B_OK;
}

} // namespace kivel::platform
