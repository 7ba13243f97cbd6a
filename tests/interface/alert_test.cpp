// Alerts in each display mode: the exact line on standard error, nothing at all, and the framed
// box answered on standard input.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Alert.h"

namespace {

// Sets KIVEL_ALERT for one test and restores what was there.
class AlertMode {
public:
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may not survive a change to the environment.
    explicit AlertMode(const char* mode)
    {
        const char* saved = std::getenv("KIVEL_ALERT");
        fHad = saved != nullptr;
        if (fHad)
            fSaved = saved;
        ::setenv("KIVEL_ALERT", mode, 1);
    }
    ~AlertMode()
    {
        if (fHad)
            ::setenv("KIVEL_ALERT", fSaved.c_str(), 1);
        else
            ::unsetenv("KIVEL_ALERT");
    }

private:
    // Tells a variable that was unset from one set to an empty string; the destructor unsets the
    // first and writes back the second.
    bool fHad;
    std::string fSaved;
};

// Standard input replaced by a pipe holding `answer`, for as long as the object lives.
class Answer {
public:
    // The answer is written before anything reads, so it must fit in the pipe's buffer. With the
    // write end then closed, a reader gets the answer followed by end of file and can't block
    // waiting for more.
    explicit Answer(const std::string& answer)
    {
        int fds[2];
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and can't
        // be used in a constructor.
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        ::close(fds[1]);
        fSaved = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~Answer()
    {
        ::dup2(fSaved, STDIN_FILENO);
        ::close(fSaved);
    }

private:
    // A duplicate of the real standard input, put back over descriptor 0 by the destructor.
    int fSaved;
};

// Counts its own destruction, to see that Go deletes the alert.
class CountedAlert : public BAlert {
public:
    using BAlert::BAlert;
    ~CountedAlert() override { ++sDeleted; }
    // Static, since the count is read after the alert itself is gone.
    static int sDeleted;
};
int CountedAlert::sDeleted = 0;

TEST(Alert, StderrModeWritesOneExactLine)
{
    AlertMode mode("stderr");
    // The rows fix how text becomes one line: a newline turns into a space, leading and trailing
    // spaces stay, and empty text still gives the prefix with its trailing space.
    struct Case {
        const char* text;
        alert_type type;
        const char* line;
    } cases[] = {
        {"OpenService( ):  ReadAttr( ) returned B_FILE_ERROR", B_STOP_ALERT,
         "alert (stop): OpenService( ):  ReadAttr( ) returned B_FILE_ERROR\n"},
        {"OpenService( ): Please start kiveld before trying to use kivel.", B_STOP_ALERT,
         "alert (stop): OpenService( ): Please start kiveld before trying to use kivel.\n"},
        {"two\nlines", B_WARNING_ALERT, "alert (warning): two lines\n"},
        {"  spaced  ", B_INFO_ALERT, "alert (info):   spaced  \n"},
        {"", B_IDEA_ALERT, "alert (idea): \n"},
        {"plain", B_EMPTY_ALERT, "alert (empty): plain\n"},
    };
    for (const Case& c : cases) {
        // Reset for each row, so that the check below means one deletion per Go.
        CountedAlert::sDeleted = 0;
        auto* alert = new CountedAlert("", c.text, "OK", NULL, NULL, B_WIDTH_FROM_WIDEST, c.type);
        ::testing::internal::CaptureStderr();
        // Go deletes the alert, so the pointer must not be used after this call.
        EXPECT_EQ(alert->Go(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(CountedAlert::sDeleted, 1);
    }
}

TEST(Alert, NoneModeShowsNothingAndPressesTheDefault)
{
    AlertMode mode("none");
    CountedAlert::sDeleted = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ((new CountedAlert("t", "text", "OK"))->Go(), 0);
    // Go returns an index from 0, and the default is the last button: 2 of three here, 0 for the
    // single button above.
    EXPECT_EQ((new CountedAlert("t", "text", "Cancel", "Retry", "OK"))->Go(), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(CountedAlert::sDeleted, 2);
}

TEST(Alert, TtyModeDrawsABoxAndReadsTheAnswer)
{
    AlertMode mode("tty");
    {
        Answer enter("\n");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ((new BAlert("", "OpenService( ):  ReadAttr( ) returned B_FILE_ERROR", "OK", NULL,
                              NULL, B_WIDTH_FROM_WIDEST, B_STOP_ALERT))->Go(), 0);
        // Standard error is no terminal here, so the box takes the usual 80 columns at most.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "\n"
                  "+----------------------------------------------------+\n"
                  "| [stop]                                             |\n"
                  "|                                                    |\n"
                  "| OpenService( ):  ReadAttr( ) returned B_FILE_ERROR |\n"
                  "|                                                    |\n"
                  "|                                             [ OK ] |\n"
                  "+----------------------------------------------------+\n"
                  "Press Enter for OK: ");
    }
    // A number counts buttons from 1, so "2" presses index 1. A label matches whatever its case,
    // and "x" is the shortcut set below. After "bogus" the next line is read; input that ends
    // without a valid choice, as with "" and "9", gives the default, 2.
    struct Case {
        const char* answer;
        int32 pressed;
    } cases[] = {
        {"\n", 2}, {"1\n", 0}, {"2\n", 1}, {"retry\n", 1}, {"x\n", 0}, {"bogus\n3\n", 2}, {"", 2}, {"9\n", 2},
    };
    for (const Case& c : cases) {
        Answer answer(c.answer);
        auto* alert = new BAlert("Title", "Pick one", "Cancel", "Retry", "OK");
        alert->SetShortcut(0, 'x');
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(alert->Go(), c.pressed) << c.answer;
        std::string shown = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(shown.find("| [info] Title"), std::string::npos) << shown;
        // Labels are centred to the width of the longest: "Cancel" has six letters, so "OK" gets
        // two spaces on each side.
        EXPECT_NE(shown.find("[ Cancel ]  [ Retry  ]  [   OK   ]"), std::string::npos) << shown;
    }
}

// A value KIVEL_ALERT does not know is said once, and each alert is then shown as without it
// (on standard error here, whose input is no terminal).
TEST(Alert, AnUnknownModeIsToldOfOnceNotWithEachAlert)
{
    AlertMode mode("bogus");
    std::string shown;
    for (int i = 0; i < 3; ++i) {
        Answer none("");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ((new BAlert("", "Pick", "Cancel", "OK"))->Go(), 1);
        shown += ::testing::internal::GetCapturedStderr();
    }
    const std::string told = "kivel: KIVEL_ALERT is \"bogus\", which is none of tty, stderr and none; "
                             "alerts are shown as without it, on standard error\n";
    // The notice must come once, ahead of the first alert's line; repeated or late, it would break
    // this comparison.
    EXPECT_EQ(shown, told + "alert (info): Pick\n" + "alert (info): Pick\n" + "alert (info): Pick\n");
}

TEST(Alert, LongTextWrapsInsideTheFrame)
{
    AlertMode mode("tty");
    Answer enter("\n");
    std::string text(30, 'a');
    text += " " + std::string(60, 'b') + " " + std::string(100, 'c');
    ::testing::internal::CaptureStderr();
    (new BAlert("", text.c_str(), "OK", NULL, NULL, B_WIDTH_FROM_LABEL, B_EMPTY_ALERT))->Go();
    std::string shown = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Starts at 1 to skip the newline that precedes the box. The prompt after the box ends without
    // a newline, so the search fails there and the loop stops before measuring it.
    for (size_t start = 1; start < shown.size();) {
        size_t end = shown.find('\n', start);
        if (end == std::string::npos)
            break;
        EXPECT_EQ(end - start, 80u) << shown.substr(start, end - start);
        ++lines;
        start = end + 1;
    }
    // frame, three text lines for the a's and b's (the c's are split), blank, buttons, frame
    EXPECT_EQ(lines, 8u) << shown;
    // An 80-column line leaves 76 for text, hence 30 letters and 46 spaces. The b's can't join
    // them, as 30 + 1 + 60 is 91.
    EXPECT_NE(shown.find("| " + std::string(30, 'a') + std::string(46, ' ') + " |"), std::string::npos) << shown;
}

} // namespace
