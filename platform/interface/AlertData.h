// What an alert shows, and how it is drawn and answered on each kind of output.
#ifndef KIVEL_PLATFORM_INTERFACE_ALERT_DATA_H
#define KIVEL_PLATFORM_INTERFACE_ALERT_DATA_H

#include <string>
#include <vector>

#include "Alert.h"

namespace kivel::platform::interface {

struct AlertData {
    std::string title;
    std::string text;
    std::vector<std::string> buttons; // one to three
    std::vector<char> shortcuts;      // one per button; 0 for none
    button_width width = B_WIDTH_AS_USUAL;
    alert_type type = B_INFO_ALERT;
};

enum class AlertMode { kTty, kStderr, kNone };

// The mode KIVEL_ALERT asks for; unset or unknown, tty when standard input and standard error
// are terminals, else stderr. An unknown value is told of on standard error, once per process.
AlertMode ChooseAlertMode();

// "stop", "warning", ... as the one-line form names the type.
const char* AlertTypeName(alert_type type);

// The one-line form, "alert (TYPE): TEXT\n". The text is kept byte for byte except that line
// breaks become spaces, so the alert stays one line.
std::string AlertLine(const AlertData& alert);

// The framed box, lines ending in '\n', at most `columns` wide (never narrower than its
// buttons); the default button is the last one.
std::string AlertBox(const AlertData& alert, int columns);

// The index of the button that the answer `line` (without its newline) presses, or -1 when it
// names none. An empty answer presses the default button.
int AlertAnswer(const AlertData& alert, const std::string& line);

} // namespace kivel::platform::interface

#endif
