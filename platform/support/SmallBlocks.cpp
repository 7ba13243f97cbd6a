#include "SmallBlocks.h"

namespace kivel::platform {

namespace {

constexpr int kSizes = sizeof kSmallBlockSizes / sizeof kSmallBlockSizes[0];
constexpr int kKeptPerSize = 32;

// Which kept size serves `bytes`, or kSizes for none.
int SizeClass(size_t bytes)
{
    int i = 0;
    while (i < kSizes && kSmallBlockSizes[i] < bytes)
        ++i;
    return i;
}

struct Kept {
    void* blocks[kSizes][kKeptPerSize];
    int count[kSizes] = {};
    ~Kept();
};

// Set once the thread's blocks are freed: what its other thread-local objects let go after
// that goes straight back to the allocator.
thread_local bool tGone = false;
thread_local Kept tKept;

Kept::~Kept()
{
    tGone = true;
    for (int size = 0; size < kSizes; ++size)
        for (int i = 0; i < count[size]; ++i)
            ::operator delete(blocks[size][i]);
}

} // namespace

void* TakeSmallBlock(size_t bytes)
{
    int size = SizeClass(bytes);
    if (size == kSizes)
        return ::operator new(bytes);
    if (!tGone && tKept.count[size] > 0)
        return tKept.blocks[size][--tKept.count[size]];
    return ::operator new(kSmallBlockSizes[size]);
}

void GiveSmallBlock(void* block, size_t bytes)
{
    int size = SizeClass(bytes);
    if (size < kSizes && !tGone && tKept.count[size] < kKeptPerSize) {
        tKept.blocks[size][tKept.count[size]++] = block;
        return;
    }
    ::operator delete(block);
}

} // namespace kivel::platform
