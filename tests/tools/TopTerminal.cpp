/*
 * Starts the program on a pseudo-terminal and gathers all it writes in one growing buffer, which
 * is never cut. WaitForFrame takes finished frames out of that buffer and has ReadSome add to it
 * when none is left to try; End adds whatever remains and collects the status. The check that the
 * terminal was given back looks at the very last bytes, so it belongs after End.
 */
#include "TopTerminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <regex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kivel::test {

namespace {

using testkit::Child;

constexpr const char* kEnterScreen = "\033[?1049h";
constexpr const char* kLeaveScreen = "\033[?1049l";
constexpr const char* kShowCursor = "\033[?25h";

std::vector<std::string> Arguments(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {"top", "--interval", "0.2"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

Child::Options Options(const TerminalTop::Start& start)
{
    Child::Options options;
    options.in = Child::Stream::kTerminal;
    options.out = Child::Stream::kTerminal;
    options.err = Child::Stream::kPipe;
    options.terminalRows = start.rows;
    options.terminalColumns = 120;
    options.environment = start.environment;
    options.environment.emplace_back("TERM", "xterm");
    options.unset = start.unset;
    // An inherited NO_COLOR would switch colour off, so it has to be removed, not merely left
    // unset here.
    if (start.colour)
        options.unset.push_back("NO_COLOR");
    else
        options.environment.emplace_back("NO_COLOR", "1");
    return options;
}

// From the start of the frame's last drawing, lines as the terminal shows them.
std::string FrameText(const std::string& drawn)
{
    // Only what follows the last cursor-home sequence counts, or the whole piece if there is none.
    // The home sequence itself then goes with the other escapes: ESC[H ESC[1m AB ESC[0m CR LF is
    // left as AB and a newline.
    size_t start = drawn.rfind("\033[H");
    std::string frame = std::regex_replace(drawn.substr(start == std::string::npos ? 0 : start),
                                           std::regex("\033\\[[0-9;?]*[A-Za-z]"), "");
    frame.erase(std::remove(frame.begin(), frame.end(), '\r'), frame.end());
    return frame;
}

bool SameSettings(const termios& a, const termios& b)
{
    // Compares the mode flags and the two settings that govern raw reads; speeds and the other
    // control characters are not looked at.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag
           && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

} // namespace

TerminalTop::TerminalTop(const std::vector<std::string>& arguments, const Start& start)
    : fChild(start.program, Arguments(arguments), Options(start))
{
    // The terminal as a new one is, before kivel takes it over.
    ::tcgetattr(fChild.Out(), &fBefore);
}

bool TerminalTop::WaitForFrame(const std::function<bool(const std::string&)>& wanted, bigtime_t timeout)
{
    for (bigtime_t deadline = system_time() + timeout;;) {
        // A frame is finished at ESC[J, whose 3 bytes are skipped. Without that marker fLooked
        // stays put, so a frame split over two reads is found whole on a later pass. Frames
        // already read are tried before the deadline is checked, and those after a match wait for
        // the next call.
        for (size_t end; (end = fRaw.find("\033[J", fLooked)) != std::string::npos;) {
            fLast = FrameText(fRaw.substr(fLooked, end - fLooked));
            fLooked = end + 3;
            if (wanted(fLast))
                return true;
        }
        if (system_time() >= deadline || !ReadSome(deadline))
            return false;
    }
}

void TerminalTop::Type(const std::string& keys)
{
    ASSERT_EQ(::write(fChild.In(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

void TerminalTop::Resize(unsigned short rows)
{
    winsize size{};
    size.ws_row = rows;
    size.ws_col = 120;
    ASSERT_EQ(::ioctl(fChild.Out(), TIOCSWINSZ, &size), 0);
    // Not its controlling terminal: the kernel would not tell it, so the test does.
    fChild.Signal(SIGWINCH);
}

int TerminalTop::End(bigtime_t timeout)
{
    Child::Collected rest = fChild.Collect(timeout);
    fRaw += rest.out;
    fErrors = rest.err;
    // Output that ended leaves the process 5 seconds to exit; if the timeout ran out first, there
    // is no further wait.
    return fChild.Wait(rest.ended ? 5000000 : 0);
}

termios TerminalTop::Now()
{
    termios now{};
    ::tcgetattr(fChild.Out(), &now);
    return now;
}

bool TerminalTop::ReadSome(bigtime_t deadline)
{
    pollfd item{fChild.Out(), POLLIN, 0};
    int left = static_cast<int>(std::max<bigtime_t>(deadline - system_time(), 0) / 1000);
    // True here means only that time is left, not that bytes came: an interrupted poll, or one cut
    // short by rounding down to milliseconds, sends the caller round again.
    if (::poll(&item, 1, left) <= 0)
        return system_time() < deadline;
    char buffer[4096];
    ssize_t got = ::read(fChild.Out(), buffer, sizeof buffer);
    if (got <= 0)
        return false; // EIO: nobody holds the terminal any more
    fRaw.append(buffer, static_cast<size_t>(got));
    return true;
}

double RateIn(const std::string& frame, const std::string& signature, const std::string& code)
{
    std::smatch found;
    // The first column may hold anything without spaces. Signature and code become part of the
    // pattern, so a dot in them matches any character.
    if (!std::regex_search(frame, found, std::regex("\\S+ +" + signature + " +" + code + " +([0-9.]+) ")))
        return -1;
    return std::stod(found[1]);
}

long RequestsIn(const std::string& frame, const std::string& daemon, const std::string& node,
                const std::string& signature, const std::string& code)
{
    std::smatch found;
    // The greedy middle runs to the last number on the line: a row ending in "2.5 ms 12" gives 12.
    // Group 1 is the line start, hence group 2 for the count.
    if (!std::regex_search(frame, found,
                           std::regex("(^|\n)" + daemon + " +" + node + " +" + signature + " +" + code
                                      + " [^\n]* ([0-9]+) *(\n|$)")))
        return -1;
    return std::stol(found[2]);
}

void ExpectGivenBack(TerminalTop& top)
{
    EXPECT_TRUE(SameSettings(top.Now(), top.Before()));
    const std::string& raw = top.Raw();
    EXPECT_EQ(raw.find(kEnterScreen), 0u) << raw.substr(0, 40);
    // The order matters as well: the cursor is shown first, then the alternate screen left, with
    // nothing written afterwards.
    EXPECT_TRUE(raw.ends_with(std::string(kShowCursor) + kLeaveScreen))
        << raw.substr(raw.size() - std::min<size_t>(raw.size(), 80));
}

} // namespace kivel::test
