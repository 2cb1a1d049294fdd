/*
 * Draws a fixed page of key descriptions from a table, waits for a key, then sends the loop back
 * in at the entry that redraws the screen. Control does not come back to the caller of showHelp,
 * so nothing placed after that call would run.
 */
#include "screen/help_screen.h"

#include <initializer_list>
#include <string_view>

#include "core/loop_control.h"
#include "core/services.h"

namespace kl {

namespace {

// One page line, written piece by piece; the last piece ends the line.
using HelpLine = std::initializer_list<std::string_view>;

constexpr std::string_view kQuote = "\"";

// The 22 entries, blank ones included, fill rows 1 to 22 and leave row 23 to the footer, so one
// more entry would run into it. A HelpLine only refers to its pieces, which live as long as this
// table.
const HelpLine kHelpLines[] = {
    {"<KEY> "},
    {},
    {"<DEL> Deletes line."},
    {"<BACKSPACE> Deletes character to left."},
    {"<ENTER> At start of line sends last message."},
    {"<ALT>+<C> Clears screen."},
    {"<ESC> Resets ", kQuote, "SEND PACKET", kQuote, " Mode."},
    {},
    {"<ALT>+<S> Invokes set up program."},
    {"<ALT>+<X> Returns to system."},
    {"<ALT>+<I> Increments ", kQuote, "TO", kQuote, " address."},
    {"<ALT>+<D> Decrements ", kQuote, "TO", kQuote, " address."},
    {},
    {"<ALT>+<B> Broadcast i.e. send message to all KL units."},
    {"<ALT>+<T> Test - KL unit to perform selftest - cycle power after test."},
    {"<ALT>+<R> Reset - KL unit to start over (warm boot)."},
    {"<ALT>+<V> KL unit battery voltage test."},
    {},
    {"<ALT>+<A> Read KL address."},
    {"<F1> To send a full buffer."},
    {"<CTRL>+<T> For Telemetry."},
    {"<CTRL>+<N> To change Node address."},
};

constexpr int kFooterRow = 23;
constexpr int kFooterColumn = 30;
constexpr std::string_view kFooter = "<ANY KEY> to continue ...";

void writeHelpLine(Console& console, const HelpLine& pieces) {
  if (pieces.size() == 0) {
    printLine(console, "");
    return;
  }
  // Stepping back from the end needs at least one piece, hence the early return above for a blank
  // line.
  const std::string_view* last = pieces.end() - 1;
  for (const std::string_view* piece = pieces.begin(); piece != last; ++piece)
    printText(console, *piece);
  printLine(console, *last);
}

}  // namespace

void showHelp(TerminalState& ts) {
  Console& console = ts.console;
  useNormalColors(ts);
  clearScreen(console);
  moveCursor(console, 1, 1, false);
  for (const HelpLine& line : kHelpLines) writeHelpLine(console, line);
  moveCursor(console, kFooterRow, kFooterColumn);
  printLine(console, kFooter);

  // The key only closes the page; it is never dispatched.
  ts.key.clear();
  waitForKey(ts);

  clearScreen(console);
  continueAt(LoopEntry::restartScreen);
}

}  // namespace kl
