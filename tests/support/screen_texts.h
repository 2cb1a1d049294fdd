// The texts of kltest's screens that tests look for, written once as the operator reads them,
// and what shows that the main screen stands: the tests read them from the screen rather than
// from the program's own constants, so that a changed text fails them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kl::test {

// Start-up.
inline constexpr std::string_view kPollingText = "POLLING FOR KESTREL LINK ADDRESS, TRY #";
inline constexpr std::string_view kNotRespondingText =
    " KL unit not responding - check power, cables, com port, heavy RF noise";
inline constexpr std::string_view kRetryText =
    " <R> for retry, <ESC> to main program (then <ALT-S> for configuration set up)";
inline constexpr std::string_view kGreetingText = "Who do you want to talk to today??";

// The set-up page and the question after it.
inline constexpr std::string_view kSetupExitText = "TO EXIT";
inline constexpr std::string_view kSetupAddressText = "ADDRESS OF KL UNIT YOU WANT TO TALK TO:  ";
inline constexpr std::string_view kSetupPortText = "YOUR CURRENT COM PORT - ";
inline constexpr std::string_view kSetupBaudText = "YOUR CURRENT BAUD RATE IS (MATCH TO KL):  ";
inline constexpr std::string_view kAddressPromptText =
    "ENTER ADDRESS YOU WANT TO TALK TO (1 - 15):";
inline constexpr std::string_view kSaveQuestionText = "SAVE CONFIGURATION VALUES TO DISK    Y/N";

// The main screen.
inline constexpr std::string_view kFromLabelText = "FROM (My address):";
inline constexpr std::string_view kReceivedHeadingText = "MESSAGES RECEIVED";
inline constexpr std::string_view kEntryHeadingText = "ENTER MESSAGE TO SEND";
inline constexpr std::string_view kHelpKeyText = " ALT+H FOR HELP ";
inline constexpr std::string_view kBroadcastKeyText = " ALT+B - BROADCAST ";
inline constexpr std::string_view kExitQuestionText = " EXIT PROGRAM Yes/No ";
inline constexpr std::string_view kTimeOutText = "TIME OUT - KL UNIT NOT RESPONDING.";

// The row of the entry line, where the main loop parks the cursor, visible, at column 1.
inline constexpr int kEntryRow = 23;

// A text at a place on the screen, rows and columns counted from 1.
struct ScreenMark {
  int row;
  int column;
  std::string_view text;
};

// What the main screen shows once it is drawn whole: the header, both window headings and the
// key bar at both ends (the last row is painted last).
inline constexpr std::array<ScreenMark, 5> kMainScreenMarks = {{
    {1, 11, kFromLabelText},
    {4, 1, kReceivedHeadingText},
    {21, 1, kEntryHeadingText},
    {25, 1, kHelpKeyText},
    {25, 62, kBroadcastKeyText},
}};

// Whether every mark of the main screen stands; `textAt(row, column, length)` reads `length`
// cells of a screen as UTF-8 (each of these texts is ASCII: one byte a cell).
template <typename TextAt>
bool mainScreenMarksStand(TextAt&& textAt) {
  for (const ScreenMark& mark : kMainScreenMarks) {
    if (textAt(mark.row, mark.column, static_cast<int>(mark.text.size())) != mark.text) {
      return false;
    }
  }
  return true;
}

}  // namespace kl::test
