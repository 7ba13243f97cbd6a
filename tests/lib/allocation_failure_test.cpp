// KIVEL_Messenger under failing allocations: whichever allocation of a send fails, the
// exception reaches the caller and nothing the send made is left behind.
//
// The whole program's allocator is replaced so that the Nth allocation made on the test's
// thread from a chosen moment throws, and so that what that thread allocates and frees in the
// meantime is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <Message.h>
#include <Messenger.h>
#include <kivel.h>

namespace {

thread_local bool gTracking = false;
thread_local long gCountdown = -1; // allocations to let through before one fails; -1: none fails
thread_local long gLive = 0;       // allocations made while tracking and not yet freed

void* Allocate(std::size_t size)
{
    if (gTracking) {
        if (gCountdown == 0) {
            gCountdown = -1;
            throw std::bad_alloc();
        }
        if (gCountdown > 0)
            --gCountdown;
    }
    // One word in front of each block says whether it was counted, so that frees of blocks
    // made before tracking began do not count.
    auto* block = static_cast<long*>(std::malloc(size + sizeof(long) * 2));
    if (block == nullptr)
        throw std::bad_alloc();
    block[0] = gTracking ? 1 : 0;
    if (gTracking)
        ++gLive;
    return block + 2;
}

void Release(void* pointer)
{
    if (pointer == nullptr)
        return;
    long* block = static_cast<long*>(pointer) - 2;
    if (block[0] == 1 && gTracking)
        --gLive;
    std::free(block);
}

} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Release(pointer); }

namespace {

// Runs `send` with the first, second, third... allocation failing, until one run makes no
// allocation fail; each failing run must leave nothing behind.
template <typename Send>
void EachAllocationFails(Send send)
{
    send(); // whatever the kit makes once per process is made now, untracked
    for (long fail = 0;; ++fail) {
        gLive = 0;
        gCountdown = fail;
        gTracking = true;
        bool threw = false;
        try {
            send();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        gTracking = false;
        long leaked = gLive;
        bool allocationsLeft = gCountdown == -1 && threw;
        gCountdown = -1;
        EXPECT_EQ(leaked, 0) << "allocation " << fail << " failed and " << leaked << " blocks stayed";
        if (!allocationsLeft)
            break;
        ASSERT_LT(fail, 1000) << "the send never got through";
    }
}

// No relay daemon runs: every send fails, after building its envelope all the same.
class AllocationFailureTest : public ::testing::Test {
protected:
    BMessenger fNoDaemon;
    KIVEL_Messenger fRelay{fNoDaemon, "node", "application/x-vnd.test-server"};
    BMessage fRequest{'TEST'};
    BMessage fReply;

    void SetUp() override { fRequest.AddString("payload", "a request with a field to copy"); }
};

TEST_F(AllocationFailureTest, NoSendFormLeaksWhenAnAllocationFails)
{
    EachAllocationFails([&] { fRelay.SendMessage('CMD1', static_cast<BHandler*>(nullptr)); });
    EachAllocationFails([&] { fRelay.SendMessage('CMD2', &fReply); });
    EachAllocationFails([&] { fRelay.SendMessage(&fRequest, &fReply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT); });
    EachAllocationFails([&] { fRelay.SendMessage(&fRequest, static_cast<BHandler*>(nullptr), B_INFINITE_TIMEOUT); });
}

TEST_F(AllocationFailureTest, AConstructionThatFailsLeavesNothing)
{
    EachAllocationFails([&] { KIVEL_Messenger relay(fNoDaemon, "a node", "a signature"); });
}

} // namespace
