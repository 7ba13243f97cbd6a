// Small blocks kept by each thread for its next allocation of their size: the objects every
// message makes and lets go (its reply route, a small frame's kept bytes) come and go by the
// million on a loop thread, and a block taken back from the thread's own few costs no call into
// the allocator. A block let go on another thread is kept by that one; a thread keeps at most a
// few of each size, and frees them as it ends.
#ifndef KIVEL_PLATFORM_SUPPORT_SMALL_BLOCKS_H
#define KIVEL_PLATFORM_SUPPORT_SMALL_BLOCKS_H

#include <cstddef>
#include <new>

namespace kivel::platform {

// The sizes kept: a request for more than the largest goes to the allocator.
constexpr size_t kSmallBlockSizes[] = {64, 128, 256};
constexpr size_t kLargestSmallBlock = 256;

void* TakeSmallBlock(size_t bytes);
void GiveSmallBlock(void* block, size_t bytes);

// An allocator for allocate_shared and the like that takes its blocks from the thread's own.
template <class T>
struct SmallBlockAllocator {
    using value_type = T;
    SmallBlockAllocator() = default;
    template <class U>
    SmallBlockAllocator(const SmallBlockAllocator<U>&) noexcept {}

    T* allocate(size_t n)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(TakeSmallBlock(n * sizeof(T)));
    }
    void deallocate(T* block, size_t n) noexcept { GiveSmallBlock(block, n * sizeof(T)); }

    template <class U>
    bool operator==(const SmallBlockAllocator<U>&) const noexcept { return true; }
};

} // namespace kivel::platform

#endif
