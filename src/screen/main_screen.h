// The main screen: its fixed layout, the three windows and the scroll of the received window.
#pragma once

#include <string_view>

#include "core/terminal_state.h"

namespace kl {

// Each window lies under its heading row.
inline constexpr int kReceivedHeadingRow = 4;
inline constexpr int kReceivedFirstRow = 5;
inline constexpr int kReceivedLastRow = 14;
inline constexpr int kSentHeadingRow = 15;
inline constexpr int kSentFirstRow = 16;
inline constexpr int kSentLastRow = 19;
inline constexpr int kEntryHeadingRow = 21;
inline constexpr int kEntryFirstRow = 22;
inline constexpr int kEntryRow = 23;
// Where notices stand in the sent window: the unit commands' outcomes and the exit question from
// column 30 (a second line on the row below), the time-out of a silent unit from column 5.
inline constexpr int kNoticeRow = 17;
inline constexpr int kNoticeColumn = 30;
// Where the header shows the TO address and this unit's own address, on row 1.
inline constexpr int kToAddressColumn = 4;
inline constexpr int kMyAddressColumn = 29;

inline constexpr std::string_view kBroadcastBanner = " BROADCAST MODE ENABLED ";
inline constexpr std::string_view kTelemetryBanner = "   TELEMETRY ENABLED    ";

void drawMainScreen(TerminalState& ts);
// The port changed: from its loss until its next change (reopened, or opened or failed through
// the set-up screen) row 2 of the main screen (blank otherwise) says it is lost, in the normal
// colours; the cursor and the colours in use stay as they were.
void showPortChange(TerminalState& ts, const PortChange& change);
void clearReceivedWindow(TerminalState& ts);
void clearSentWindow(TerminalState& ts);
void clearEntryArea(TerminalState& ts);
void scrollReceivedWindow(TerminalState& ts);
// A blank, the number in the printNumber format and a blank, at row 1 from `column`, inverse.
void writeHeaderValue(TerminalState& ts, int column, int value);
// The mode banner on row 3, in the current colours, with the cursor hidden.
void showModeBanner(TerminalState& ts, std::string_view banner);
// Blanks in the normal colours where the banner stands; the inverse colours are left current.
void blankModeBanner(TerminalState& ts);

}  // namespace kl
