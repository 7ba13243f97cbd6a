// kivel top: the relay daemon's statistics as a live screen, read again every interval and
// drawn over the last one, the busiest keys first. The terminal is taken over (raw input, the
// alternate screen, no cursor) and given back as it was however the run ends: a key, a
// signal, or the daemon gone.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <OS.h>

#include "Commands.h"
#include "ExitCodes.h"
#include "Output.h"
#include "StatsQuery.h"
#include "TopView.h"

namespace kivel::tool {

namespace {

constexpr const char* kWho = "kivel top";
// How often the nodes are asked for again with --all-nodes, in screens.
constexpr int kNodesEvery = 10;

struct TopOptions {
    std::string node;
    bool allNodes = false;
    std::string signature;
    double interval = 1.0;
    double window = 0.5;
    double timeout = 5.0;
};

int64 WallClockMicros()
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Signals come to the loop through a pipe, so that it waits for them with the keyboard.
int gSignalPipe[2] = {-1, -1};

void Noted(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t ignored = ::write(gSignalPipe[1], &number, 1);
    errno = saved;
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal as the run found it, given back on every way out.
class Screen {
public:
    bool Take(std::string* problem)
    {
        if (::tcgetattr(STDIN_FILENO, &fSaved) != 0) {
            *problem = std::string("cannot read the terminal's settings: ") + std::strerror(errno);
            return false;
        }
        termios raw = fSaved;
        // Keys one at a time and unechoed; Ctrl-C comes as a key, so that it quits as q does.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        // Frames say where their lines end themselves, whatever the terminal would add.
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
            *problem = std::string("cannot set the terminal: ") + std::strerror(errno);
            return false;
        }
        fTaken = true;
        Print("\033[?1049h\033[?25l\033[H\033[2J");
        Flush();
        return true;
    }

    // The cursor shown and the alternate screen left last, then the settings.
    void GiveBack()
    {
        if (!fTaken)
            return;
        fTaken = false;
        Print("\033[?25h\033[?1049l");
        Flush();
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &fSaved);
    }

    ~Screen() { GiveBack(); }

private:
    termios fSaved{};
    bool fTaken = false;
};

void ReadSize(TopLayout* layout)
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        layout->width = size.ws_col;
        layout->height = size.ws_row;
    } else {
        layout->width = 80;
        layout->height = 24;
    }
}

std::string Title(const TopOptions& options, size_t keys)
{
    char clock[16];
    time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::string where = options.allNodes ? std::string("all nodes")
                        : options.node.empty() ? std::string("this node")
                                               : "node \"" + options.node + "\"";
    char every[32];
    std::snprintf(every, sizeof every, "%gs", options.interval);
    return "kivel top: " + where + ", " + std::to_string(keys) + (keys == 1 ? " key" : " keys") + ", every "
           + every + ", " + clock + " (q quits)";
}

enum class Wait { kElapsed, kQuit, kResized, kSignal };

// Until `deadline`, a key that quits, a new size or a signal that ends the run (in `signal`).
Wait WaitUntil(bigtime_t deadline, int* signal)
{
    for (;;) {
        bigtime_t left = deadline - system_time();
        if (left <= 0)
            return Wait::kElapsed;
        pollfd items[2] = {{STDIN_FILENO, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
        int ready = ::poll(items, 2, static_cast<int>((left + 999) / 1000));
        if (ready < 0 && errno != EINTR)
            return Wait::kQuit;
        if (items[1].revents & POLLIN) {
            unsigned char number = 0;
            if (::read(gSignalPipe[0], &number, 1) == 1) {
                if (number == SIGWINCH)
                    return Wait::kResized;
                *signal = number;
                return Wait::kSignal;
            }
        }
        if (items[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char keys[64];
            ssize_t got = ::read(STDIN_FILENO, keys, sizeof keys);
            if (got <= 0)
                return Wait::kQuit; // the terminal has gone
            for (ssize_t i = 0; i < got; ++i) {
                if (keys[i] == 'q' || keys[i] == 'Q' || keys[i] == '\003')
                    return Wait::kQuit;
            }
        }
    }
}

int Top(const TopOptions& options)
{
    // A live screen needs a terminal both ways: keys come in, frames go out.
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1)
        return Complain(kWho, kExitUsage,
                        "needs a terminal on its standard input and output (for a listing, use kivel stats)");
    bigtime_t timeout = static_cast<bigtime_t>(options.timeout * 1e6);
    std::vector<std::string> nodes = {options.node};
    std::string problem;
    auto askNodes = [&] {
        std::vector<std::string> found;
        if (!AskNodeNames(static_cast<bigtime_t>(options.window * 1e6), &found, &problem))
            return false;
        nodes = std::move(found);
        return true;
    };
    if (options.allNodes && !askNodes())
        return Complain(kWho, kExitUnavailable, problem);

    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return Complain(kWho, kExitOsError, std::string("cannot make a pipe: ") + std::strerror(errno));
    struct sigaction noted{};
    noted.sa_handler = Noted;
    sigemptyset(&noted.sa_mask);
    for (int signal : kEndingSignals)
        ::sigaction(signal, &noted, nullptr);
    ::sigaction(SIGWINCH, &noted, nullptr);

    Screen screen;
    if (!screen.Take(&problem))
        return Complain(kWho, kExitIo, problem);
    const bool colour = ColourFor(STDOUT_FILENO);
    std::map<std::string, TopReading> last; // by the node asked
    std::vector<TopRow> rows;
    TopLayout layout;
    layout.daemonColumn = options.allNodes;
    int status = kExitOk;
    int ending = 0;
    for (int screenful = 0;; ++screenful) {
        const bigtime_t next = system_time() + static_cast<bigtime_t>(options.interval * 1e6);
        if (options.allNodes && screenful > 0 && screenful % kNodesEvery == 0 && !askNodes()) {
            status = kExitUnavailable;
            break;
        }
        rows.clear();
        bool gone = false;
        for (const std::string& node : nodes) {
            StatsReport report;
            bool unavailable = false;
            if (!AskStats(node, options.signature, timeout, &report, &problem, &unavailable)) {
                // A node that cannot be asked leaves the screen; the daemon gone ends it.
                if (unavailable || !options.allNodes) {
                    gone = true;
                    break;
                }
                last.erase(node);
                continue;
            }
            if (!report.enabled) {
                problem = "the relay daemon of node \"" + report.daemon + "\" counts nothing (it runs with --no-stats)";
                if (!options.allNodes) {
                    gone = true;
                    break;
                }
                continue;
            }
            TopReading reading{report.daemon, WallClockMicros(), report.started, std::move(report.rows)};
            auto before = last.find(node);
            std::vector<TopRow> read = TopRates(before != last.end() ? &before->second : nullptr, reading);
            rows.insert(rows.end(), read.begin(), read.end());
            last[node] = std::move(reading);
        }
        if (gone) {
            status = kExitUnavailable;
            break;
        }
        SortByRate(&rows);
        Wait waited = Wait::kResized;
        while (waited == Wait::kResized) {
            ReadSize(&layout);
            layout.title = Title(options, rows.size());
            if (!Print(RenderFrame(TopFrame(rows, layout), colour)) || !Flush()) {
                waited = Wait::kQuit;
                status = kExitIo;
                break;
            }
            waited = WaitUntil(next, &ending);
        }
        if (waited == Wait::kQuit || waited == Wait::kSignal)
            break;
    }
    screen.GiveBack();
    if (ending != 0) {
        // Ended by a signal: so the parent learns, once the terminal is back.
        struct sigaction fallback{};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(ending, &fallback, nullptr);
        ::raise(ending);
    }
    if (status == kExitUnavailable)
        return Complain(kWho, kExitUnavailable, problem + "; the live view ends");
    return status;
}

} // namespace

void RegisterTopCommand(CLI::App& app)
{
    CLI::App* top = app.add_subcommand("top", "Watch the relay daemon's statistics live, the busiest server "
                                              "signatures and request codes first (q or Ctrl-C quits)");
    // Options live as long as the tool's command line, which is the whole run.
    static TopOptions* options = new TopOptions;
    CLI::Option* node = top->add_option("--node", options->node, "Watch what this node's relay daemon counts");
    CLI::Option* all
        = top->add_flag("--all-nodes", options->allNodes, "Watch every node whose daemon answers (over NATS)");
    node->excludes(all);
    top->add_option("--signature", options->signature,
                    "Only the servers whose signatures match this pattern (*, ?, [...]; case aside)");
    top->add_option("--interval", options->interval, "Seconds between two screens")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0));
    top->add_option("--window", options->window, "Seconds to collect the daemons' answers with --all-nodes")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 10.0));
    top->add_option("--timeout", options->timeout, "Seconds to wait for each daemon's answer")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    top->callback([] { ExitStatus() = Top(*options); });
}

} // namespace kivel::tool
