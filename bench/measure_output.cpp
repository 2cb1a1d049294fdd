// Terminal output: bytes and write calls for typing, received messages and redraws.
#include <sys/ioctl.h>

#include "bench.h"

namespace bench {

namespace {

// The price of one event: outputFor takes a reading before and after it and stores the
// differences, which become the table's rows and the targets.
struct OutputCost {
  long bytes = 0;
  long writes = 0;
  double seconds = 0;
};

// What `p` writes to its terminal for `act`, from a quiet terminal until it is quiet again.
OutputCost outputFor(Bench& bench, Program& p, const std::function<void()>& act) {
  // Output still under way from the previous event has to end first, or its bytes would be charged
  // to this one.
  bench.loop.runUntilQuiet({&p}, 0.2, 3);
  const ProcSample a = sampleProcess(p.pid);
  const long bytes = p.outputBytes;
  act();
  // act may return as soon as the text it waits for is on the screen, with the rest of the update
  // still to come.
  bench.loop.runUntilQuiet({&p}, 0.3, 10);
  const ProcSample b = sampleProcess(p.pid);
  // The bytes are the terminal's alone, but the write calls are those of the whole process. The
  // seconds include the quiet time waited for at the end.
  return OutputCost{p.outputBytes - bytes, b.writeCalls - a.writeCalls, b.at - a.at};
}

// Received messages: the first ten fill rows 5 to 14; from the eleventh on each scrolls. The
// table's two rows; `scrolled` tells whether the window showed the expected rows at the end.
std::string receivedMessageRows(Bench& bench, Session& s, bool& scrolled) {
  Program& p = *s.program;
  UnitLine& line = *s.line;
  std::vector<double> plainBytes, plainWrites, scrollBytes, scrollWrites;
  for (int i = 1; i <= 15; ++i) {
    // The number makes each body different; otherwise an earlier message already in row 14 could
    // end the wait below at once.
    const std::string body = format("received message %02d ", i) + messageText(10);
    const OutputCost c = outputFor(bench, p, [&] {
      line.send(incomingFrame(1, 2, i % 7 + 1, body), now());
      // Message 1 is expected in row 5 and message 10 in row 14; from message 11 on only the
      // bottom row counts.
      bench.loop.runUntil(
          [&] {
            return p.screen.row(14).find(body) != std::string::npos ||
                   (i <= 10 && p.screen.row(4 + i).find(body) != std::string::npos);
          },
          3);
    });
    (i <= 10 ? plainBytes : scrollBytes).push_back(static_cast<double>(c.bytes));
    (i <= 10 ? plainWrites : scrollWrites).push_back(static_cast<double>(c.writes));
  }
  scrolled = p.screen.row(14).find("received message 15") != std::string::npos &&
             p.screen.row(5).find("received message 06") != std::string::npos;
  // Without the expected rows the last five figures may not be those of a scroll, so -1 is
  // reported instead of a pass or a miss.
  bench.report.target("Output for a received message that scrolls",
                      "little more than the changed row (≤ 2 × a message on a free row)",
                      bytesAndWrites(median(scrollBytes), median(scrollWrites)),
                      scrolled ? median(scrollBytes) <= 2 * median(plainBytes) : -1);
  return format("| a received message on a free row (median of 10) | %.0f | %.0f |\n",
                median(plainBytes), median(plainWrites)) +
         format("| a received message that scrolls the window (median of 5) | %.0f | %.0f |\n",
                median(scrollBytes), median(scrollWrites));
}

}  // namespace

// All events share one session, so their order matters: the typed characters are deleted before
// the messages arrive, the first ALT+C needs the ten filled rows to clear, and the second needs
// the screen the first one left.
void Bench::output() {
  progress("output: bytes and write calls to the terminal");
  std::string text =
      "## Terminal output\n\n"
      "Bytes kltest writes to its terminal (counted on the pseudo-terminal) and its write calls "
      "(/proc/PID/io syscw; nothing goes to the serial line meanwhile), from the event until its "
      "terminal has been quiet for 0.3 s. 80 x 25, TERM=xterm-256color, LANG=C.UTF-8.\n\n"
      "| event | bytes | write calls |\n|---|---|---|\n";
  Session s = startKltest("output", 4800);
  if (!s.up) {
    report.add(text + "\n" + s.failure + "\n\n");
    report.target("Output for one typed character", "a few bytes, 1 write", "–", -1);
    report.target("Output for a received message that scrolls", "little more than the row", "–",
                  -1);
    finish(s);
    return;
  }
  Program& p = *s.program;
  const auto measure = [&](const std::function<void()>& act) { return outputFor(*this, p, act); };
  auto row = [&](const std::string& what, const OutputCost& c) {
    text += format("| %s | %ld | %ld |\n", what.c_str(), c.bytes, c.writes);
  };

  // Start-up: the main screen painted over the greeting (a whole screen of changes).
  if (s.greetingSample.valid) {
    text += format("| start-up: the main screen over the greeting | %ld | %ld |\n",
                   s.firstPaintBytes, s.paintedSample.writeCalls - s.greetingSample.writeCalls);
  }

  std::vector<double> charBytes, charWrites;
  for (int i = 0; i < 5; ++i) {
    // The keys are k, l, m, n and o, expected in columns 1 to 5 of row 23, so each wait looks for
    // a new character in a new place.
    const std::string key(1, static_cast<char>('k' + i));
    const OutputCost c = measure([&] {
      p.type(key);
      loop.runUntil([&] { return p.screen.text(23, 1 + i, 1) == key; }, 3);
    });
    charBytes.push_back(static_cast<double>(c.bytes));
    charWrites.push_back(static_cast<double>(c.writes));
  }
  text += format("| one typed character (median of 5) | %.0f | %.0f |\n", median(charBytes),
                 median(charWrites));
  report.target("Output for one typed character", "1 write of a few bytes",
                bytesAndWrites(median(charBytes), median(charWrites)),
                median(charWrites) <= 1 && median(charBytes) <= 40);
  // The Delete key's sequence; the input row must be blank again before the next measurement.
  p.type("\x1b[3~");
  loop.runUntil([&] { return p.screen.rowIsBlank(23); }, 3);

  bool scrolled = false;
  text += receivedMessageRows(*this, s, scrolled);

  // The literal is split because c is a hex digit: "\x1bc" would be read as one escape. "\x1bh"
  // below needs no split.
  row("ALT+C: the main screen redrawn, ten received rows cleared", measure([&] {
        p.type(
            "\x1b"
            "c");
      }));
  row("ALT+C again: a redraw that changes nothing", measure([&] {
        p.type(
            "\x1b"
            "c");
      }));
  row("ALT+H: the help page over the main screen", measure([&] { p.type("\x1bh"); }));
  row("a key: the main screen over the help page", measure([&] { p.type(" "); }));
  // A size change makes the program paint the whole screen again from scratch.
  auto resize = [&](int rows) {
    // Setting the size on the pseudo-terminal's master makes the kernel send SIGWINCH, but only
    // when the size really changes. Hence the step to 26 rows before the return to 25.
    return measure([&] {
      winsize size{};
      size.ws_row = static_cast<unsigned short>(rows);
      size.ws_col = 80;
      ioctl(p.terminal.master, TIOCSWINSZ, &size);
    });
  };
  const OutputCost grown = resize(26);
  const OutputCost back = resize(25);
  row("window resized to 80 x 26: a full repaint", grown);
  row("window resized back to 80 x 25: a full repaint", back);
  // Only the return to 25 rows is judged, the size the other events were measured at.
  report.target("Output for a full repaint (resize)", "one or two writes",
                bytesAndWrites(back.bytes, back.writes), back.writes <= 2);
  if (!scrolled) {
    text += "\n(The received window did not show the expected rows after 15 messages.)\n";
  }
  report.add(text + "\n");
  finish(s);
}

}  // namespace bench
