// kivel top on a pseudo-terminal for the tests: a terminal of its own for its keyboard and
// screen, the frames it draws read back as text, and what makes the terminal "given back".
#ifndef KIVEL_TESTS_TOOLS_TOP_TERMINAL_H
#define KIVEL_TESTS_TOOLS_TOP_TERMINAL_H

#include <functional>
#include <string>
#include <termios.h>
#include <vector>

#include <OS.h>

#include "Child.h"

namespace kivel::test {

// A kivel top (`program`, with `top --interval 0.2` and `arguments`) on a terminal of `rows`
// lines and 120 columns, in the environment `environment` (the caller's, less `unset`), with
// colour or NO_COLOR.
class TerminalTop {
public:
    struct Start {
        std::string program;
        testkit::Environment environment;
        std::vector<std::string> unset;
        bool colour = true;
        unsigned short rows = 24;
    };
    TerminalTop(const std::vector<std::string>& arguments, const Start& start);

    testkit::Child& Process() { return fChild; }
    const std::string& Raw() const { return fRaw; }
    const termios& Before() const { return fBefore; }

    // Reads what it draws until a whole frame, its escapes taken out, satisfies `wanted`; every
    // frame is looked at, however many come in one read. LastFrame() is that one.
    bool WaitForFrame(const std::function<bool(const std::string&)>& wanted, bigtime_t timeout = 15000000);
    // The text of the last frame looked at.
    const std::string& LastFrame() const { return fLast; }

    void Type(const std::string& keys);
    void Resize(unsigned short rows);
    // Its status once it ended, what it drew read to the end.
    int End(bigtime_t timeout = 15000000);
    const std::string& Errors() const { return fErrors; }
    // The terminal's settings now, as the master sees the terminal's.
    termios Now();

private:
    bool ReadSome(bigtime_t deadline);

    testkit::Child fChild;
    termios fBefore{};
    size_t fLooked = 0;
    std::string fLast;
    std::string fRaw;
    std::string fErrors;
};

// The rate its row shows for `signature` and `code` in `frame`, or -1 without a row.
double RateIn(const std::string& frame, const std::string& signature, const std::string& code);
// The requests column of the row `daemon` `node` `signature` `code` of an --all-nodes frame,
// or -1 without one.
long RequestsIn(const std::string& frame, const std::string& daemon, const std::string& node,
                const std::string& signature, const std::string& code);

// The terminal as it was: its settings, the cursor shown and the alternate screen left, last.
void ExpectGivenBack(TerminalTop& top);

} // namespace kivel::test

#endif
