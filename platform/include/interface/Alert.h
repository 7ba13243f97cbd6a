// BAlert: a modal message to the user, with up to three buttons.
//
// How an alert shows follows the KIVEL_ALERT environment variable: "tty" draws a framed box on
// standard error and waits for the user's answer on standard input (Enter presses the default
// button, the last one); "stderr" writes one line, "alert (TYPE): TEXT", to standard error and
// goes on at once as if Enter had been pressed; "none" shows nothing and does the same. Unset,
// it is "tty" when standard input and standard error are terminals, else "stderr".
//
// Alerts are made with new; Go shows the alert, deletes it and returns the index of the button
// pressed, so the object must not be touched after Go. Alerts shown from several threads at
// once are shown one after the other.
#ifndef KIVEL_PLATFORM_ALERT_H
#define KIVEL_PLATFORM_ALERT_H

#include <memory>

#include "Errors.h"
#include "SupportDefs.h"

enum alert_type {
    B_EMPTY_ALERT = 0,
    B_INFO_ALERT,
    B_IDEA_ALERT,
    B_WARNING_ALERT,
    B_STOP_ALERT,
};

enum button_width {
    B_WIDTH_AS_USUAL,    // each button at least as wide as a usual button
    B_WIDTH_FROM_WIDEST, // every button as wide as the widest label
    B_WIDTH_FROM_LABEL,  // each button as wide as its own label
};

namespace kivel::platform::interface {
struct AlertData;
}

class BAlert {
public:
    // Copies the strings. `title` and `text` may be null (shown as empty); button0 must be
    // given, the later ones only after the earlier ones.
    BAlert(const char* title, const char* text, const char* button0, const char* button1 = NULL,
           const char* button2 = NULL, button_width width = B_WIDTH_AS_USUAL,
           alert_type type = B_INFO_ALERT);
    virtual ~BAlert();

    // A key that presses button `index` when typed on the terminal (its own line).
    void SetShortcut(int32 index, char key);
    char Shortcut(int32 index) const;
    alert_type Type() const;
    int32 CountButtons() const;

    // Shows the alert, waits as the mode says, deletes the alert and returns the index of the
    // button pressed (0 to CountButtons() - 1).
    int32 Go();

private:
    BAlert(const BAlert&) = delete;
    BAlert& operator=(const BAlert&) = delete;

    std::unique_ptr<kivel::platform::interface::AlertData> fData;
};

#endif
