#include "link/incoming.h"

#include "core/link_reports.h"
#include "core/loop_control.h"
#include "core/services.h"
#include "link/codec.h"
#include "link/sending.h"
#include "screen/main_screen.h"

namespace kl {

namespace {

// The three lost-packet reports: a message began while one was open, a message went on that
// never began, a message too long to show.
struct LostReport {
  int kind;
  std::string_view text;
};
constexpr LostReport kLostOpenMessage{1, " PACKET LOST @ 1 "};
constexpr LostReport kLostMessageStart{2, " PACKET LOST @ 2 "};
constexpr LostReport kLostTooLong{3, " PACKET LOST @ 3 "};
// The packet text follows the header.
constexpr size_t kTextStart = kHeaderLength;

void takeWritePosition(TerminalState& ts) {
  ts.rxRow = static_cast<int16_t>(cursorRow(ts.console));
  ts.rxColumn = static_cast<int16_t>(cursorColumn(ts.console));
}

// The three reports stand out in the normal colours inside the inverse window.
void report(TerminalState& ts, std::string_view text) {
  useNormalColors(ts);
  printLine(ts.console, text);
  useInverseColors(ts);
  beep(ts);
}

// The sequence is broken: the text gathered so far and this block are dropped, and the screen
// starts afresh.
[[noreturn]] void lostPacket(TerminalState& ts, const LostReport& lost) {
  recordLost(ts, lost.kind, lost.text);
  report(ts, lost.text);
  // The restart blanks the window at once: the report stands a moment so it can be read.
  waitSeconds(ts, kLostReportSeconds);
  ts.rxMessageOpen = 0;
  ts.rxMessageText.clear();
  ts.replyText.clear();
  // The restart empties the packet slots: a message still being sent ends here as on ESC, or its
  // remaining packets would go out empty.
  endSendBeforeRestart(ts);
  // The port is already open, so this only leaves errorCode set.
  openConfiguredPort(ts);
  continueAt(LoopEntry::restartScreen);
}

// A message that never ends must not grow without bound; its end is what is shown.
void capMessageText(TerminalState& ts) {
  if (ts.rxMessageText.size() > kRxMessageLimit) {
    ts.rxMessageText.erase(0, ts.rxMessageText.size() - kRxMessageLimit);
  }
}

void writeMessage(TerminalState& ts) {
  Text& message = ts.rxMessageText;
  message.pop_back();  // the ETX
  recordReceived(ts);
  if (message.size() > kShownMessageLimit) {
    recordLost(ts, kLostTooLong.kind, kLostTooLong.text);
    report(ts, kLostTooLong.text);
    takeWritePosition(ts);
    scrollReceivedWindow(ts);
    ts.rxMessageOpen = 0;
    printGlyphLine(ts.console,
                   std::string_view{message}.substr(message.size() - kShownMessageLimit));
  } else {
    printGlyphLine(ts.console, message);
    ts.rxMessageOpen = 0;
  }
  takeWritePosition(ts);
  message.clear();
}

}  // namespace

void handleIncomingPacket(TerminalState& ts) {
  if (!acceptIncomingPacket(ts.replyText, ts.myAddress)) {
    ts.replyText.clear();
    return;
  }
  recordIncomingPacket(ts, readIncomingHeader(ts.replyText));
  Console& console = ts.console;
  saveCursor(ts);
  scrollReceivedWindow(ts);
  moveCursor(console, ts.rxRow, ts.rxColumn, false);

  const std::string_view block = ts.replyText;
  if (block[kTextStart] == kStx) {
    if (ts.rxMessageOpen == 1 || !ts.rxMessageText.empty()) lostPacket(ts, kLostOpenMessage);
    ts.rxMessageOpen = 1;
    ts.rxMessageText = Text{block.substr(kTextStart + 1)};
    if (ts.rxColumn > 1) {
      printLine(console, "");
      takeWritePosition(ts);
      scrollReceivedWindow(ts);
    }
  } else {
    if (ts.rxMessageOpen != 1) lostPacket(ts, kLostMessageStart);
    ts.rxMessageText += block.substr(kTextStart);
    capMessageText(ts);
  }

  if (!ts.rxMessageText.empty() && ts.rxMessageText.back() == kEtx) writeMessage(ts);
  takeWritePosition(ts);
  restoreCursor(ts);
  ts.replyText.clear();
}

}  // namespace kl
