// Signals that interrupt system calls, for tests of code that must go on after EINTR or a
// short count.
#ifndef KIVEL_TESTS_SUPPORT_INTERRUPTS_H
#define KIVEL_TESTS_SUPPORT_INTERRUPTS_H

#include <pthread.h>
#include <signal.h>

namespace kivel::test {

// While this lives, SIGUSR1 interrupts whatever system call its thread is blocked in: the
// handler is installed without SA_RESTART, as a program's own handler may be, and only counts.
// One at a time per process.
class InterruptingSignal {
public:
    InterruptingSignal();
    ~InterruptingSignal();
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

    // Sends the signal to `thread`.
    void Interrupt(pthread_t thread) const;
    // How many times the handler has run since this was made.
    int Handled() const;

private:
    struct sigaction fSaved;
};

} // namespace kivel::test

#endif
