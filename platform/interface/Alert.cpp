#include "Alert.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "AlertData.h"
#include "Sys.h"

namespace interface = kivel::platform::interface;

namespace kivel::platform::interface {

AlertMode ChooseAlertMode()
{
    AlertMode fallback = ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO) ? AlertMode::kTty : AlertMode::kStderr;
    if (const char* mode = std::getenv("KIVEL_ALERT")) {
        if (std::strcmp(mode, "tty") == 0)
            return AlertMode::kTty;
        if (std::strcmp(mode, "stderr") == 0)
            return AlertMode::kStderr;
        if (std::strcmp(mode, "none") == 0)
            return AlertMode::kNone;
        // Said once: a program that shows many alerts would otherwise repeat it with each.
        static std::once_flag told;
        std::call_once(told, [&] {
            std::string text = std::string("kivel: KIVEL_ALERT is \"") + mode
                               + "\", which is none of tty, stderr and none; alerts are shown as without it, "
                               + (fallback == AlertMode::kTty ? "on the terminal" : "on standard error") + "\n";
            kivel::platform::sys::WriteFully(STDERR_FILENO, text.data(), text.size());
        });
    }
    return fallback;
}

} // namespace kivel::platform::interface

namespace {

// Alerts of several threads take turns, so that their boxes and answers do not mix.
std::mutex gShowing;

void WriteAll(int fd, const std::string& text)
{
    // Nowhere to show it is no reason to fail: the alert still returns its answer.
    kivel::platform::sys::WriteFully(fd, text.data(), text.size());
}

// One line of standard input, read byte by byte so that nothing after it is taken from the
// program; false at the end of input or on an error.
bool ReadLine(std::string& line)
{
    line.clear();
    while (true) {
        char c;
        size_t got;
        if (kivel::platform::sys::Read(STDIN_FILENO, &c, 1, &got) != B_OK || got == 0)
            return !line.empty();
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

int TerminalColumns()
{
    winsize size;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

int32 Show(const interface::AlertData& alert)
{
    const int32 defaultButton = static_cast<int32>(alert.buttons.size()) - 1;
    switch (interface::ChooseAlertMode()) {
    case interface::AlertMode::kNone: return defaultButton;
    case interface::AlertMode::kStderr:
        WriteAll(STDERR_FILENO, interface::AlertLine(alert));
        return defaultButton;
    case interface::AlertMode::kTty: break;
    }
    WriteAll(STDERR_FILENO, "\n" + interface::AlertBox(alert, TerminalColumns()));
    std::string line;
    while (ReadLine(line)) {
        int pressed = interface::AlertAnswer(alert, line);
        if (pressed >= 0)
            return pressed;
        WriteAll(STDERR_FILENO, "Type 1-" + std::to_string(alert.buttons.size())
                                    + " and Enter, or just Enter for " + alert.buttons.back() + ": ");
    }
    // No one is there to answer: the default button, as if Enter had been pressed.
    WriteAll(STDERR_FILENO, "\n");
    return defaultButton;
}

} // namespace

BAlert::BAlert(const char* title, const char* text, const char* button0, const char* button1,
               const char* button2, button_width width, alert_type type)
    : fData(std::make_unique<interface::AlertData>())
{
    fData->title = title != nullptr ? title : "";
    fData->text = text != nullptr ? text : "";
    // Buttons are counted up to the first missing one; an alert always has at least one, so
    // that it can be answered.
    for (const char* label : {button0, button1, button2}) {
        if (label == nullptr)
            break;
        fData->buttons.emplace_back(label);
    }
    if (fData->buttons.empty())
        fData->buttons.emplace_back("OK");
    fData->shortcuts.assign(fData->buttons.size(), 0);
    fData->width = width;
    fData->type = type;
}

BAlert::~BAlert() = default;

void BAlert::SetShortcut(int32 index, char key)
{
    if (index >= 0 && index < CountButtons())
        fData->shortcuts[static_cast<size_t>(index)] = key;
}

char BAlert::Shortcut(int32 index) const
{
    if (index < 0 || index >= CountButtons())
        return 0;
    return fData->shortcuts[static_cast<size_t>(index)];
}

alert_type BAlert::Type() const
{
    return fData->type;
}

int32 BAlert::Go()
{
    int32 pressed;
    {
        std::lock_guard lock(gShowing);
        pressed = Show(*fData);
    }
    // The alert is the platform's to free once shown; callers never touch it again.
    delete this;
    return pressed;
}

int32 BAlert::CountButtons() const
{
    return static_cast<int32>(fData->buttons.size());
}
