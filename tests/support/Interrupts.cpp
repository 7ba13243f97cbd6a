#include "Interrupts.h"

#include <atomic>

namespace kivel::test {

namespace {

std::atomic<int> gHandled{0};

void Count(int)
{
    gHandled.fetch_add(1);
}

} // namespace

InterruptingSignal::InterruptingSignal()
{
    gHandled = 0;
    struct sigaction action = {};
    action.sa_handler = Count;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &fSaved);
}

InterruptingSignal::~InterruptingSignal()
{
    // A signal sent to a thread is handled when that thread next returns from the kernel, so
    // none is left pending once the test has joined the threads that sent them.
    sigaction(SIGUSR1, &fSaved, nullptr);
}

void InterruptingSignal::Interrupt(pthread_t thread) const
{
    ::pthread_kill(thread, SIGUSR1);
}

int InterruptingSignal::Handled() const
{
    return gHandled.load();
}

} // namespace kivel::test
