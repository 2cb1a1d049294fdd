// The real kltest against the real klsim: klsim plays the local unit in a scratch working
// directory of its own, kltest runs in that directory in a tmux pane of 80 x 25, and the test
// reads the pane as the operator sees it, klsim's trace as an engineer reads it, and the bytes
// kltest wrote to its terminal. Whatever happens, the processes, the link and the directory are
// gone when the object is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch_directory.h"
#include "support/tmux_session.h"

namespace kl::test {

// The configuration line kltest writes for its defaults: COM2, 4800 baud, TO address 2.
inline constexpr std::string_view kDefaultConfiguration = "\"COM2:\"\"4800\"\"2\"\r\n";

// One cell of the pane: its glyph (UTF-8) and its colours as terminal colour numbers (0..15,
// -1 for the terminal's default).
struct PaneCell {
  std::string glyph = " ";
  int foreground = -1;
  int background = -1;
};

// The pane's cells from `capture-pane -e` output: rows of cells, colours carried across rows
// as tmux carries them. Rows end where tmux's output ends.
std::vector<std::vector<PaneCell>> parsePaneCells(std::string_view captured);

// The terminal's bells in what it wrote: BEL bytes outside operating-system commands.
int countBells(std::string_view output);

class KlsimSession {
 public:
  struct StopResult {
    bool ended = false;        // klsim ended after SIGTERM, without being killed
    int exitStatus = -1;       // its exit status
    bool linkRemoved = false;  // ./COM2 (or its --link) is gone
    bool ok() const { return ended && exitStatus == 0 && linkRemoved; }
  };

  // Starts klsim in a fresh directory with `arguments`, adding its trace file and its control
  // FIFO, and waits for the link. ready() tells whether that worked; error() why not.
  explicit KlsimSession(std::vector<std::string> arguments, std::string linkName = "COM2");
  ~KlsimSession();
  KlsimSession(const KlsimSession&) = delete;
  KlsimSession& operator=(const KlsimSession&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& directory() const { return directory_; }

  // RFTST.CFG in the working directory.
  void writeConfiguration(std::string_view bytes = kDefaultConfiguration);
  std::optional<std::string> configuration() const;

  // Runs kltest in the directory. Under a shell, the shell prints "kltest-exit=STATUS" and the
  // terminal's line settings ("tty: ...") when kltest has ended, and keeps the pane open.
  // `arguments` go to kltest.
  bool startTerminal(bool underShell = false, const std::vector<std::string>& arguments = {});
  TmuxSession& pane() { return *pane_; }
  bool terminalRunning() const { return pane_ != nullptr; }
  // Ends kltest (if it still runs) and its pane.
  void stopTerminal();

  // Start-up has ended when the main screen stands (kMainScreenMarks) and the cursor is parked,
  // visible, at the start of the entry line.
  bool waitForMainScreen(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The cursor as "column,row,visible", counted from 1.
  std::string cursor();

  // The screen as the operator sees it, rows and columns counted from 1.
  std::vector<std::vector<PaneCell>> cells();
  // `length` cells of row `row` from column `column`, blanks where nothing was drawn.
  std::string text(int row, int column, int length);
  // The whole row, 80 cells.
  std::string row(int row) { return text(row, 1, 80); }
  PaneCell cell(int row, int column);
  // Waits until `expected` stands at row `row`, column `column`.
  bool waitForTextAt(int row, int column, std::string_view expected,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForText(std::string_view expected,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Types text, or presses tmux key names ("Enter", "Escape", "M-v", "C-t", "F1").
  void type(std::string_view text);
  void press(const std::string& keyName);

  // Everything kltest has written to its terminal since the pane started.
  std::string terminalOutput() const;
  int bells() const { return countBells(terminalOutput()); }
  bool waitForBells(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `text` appears in terminalOutput() at or after byte `from`.
  bool waitForOutput(std::string_view text, size_t from,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // klsim's control FIFO: one command such as "lost 1" or "battery low".
  bool control(std::string_view command);
  // klsim's trace, and how many of its lines hold `text`.
  std::string trace() const;
  int traceCount(std::string_view text) const;
  bool waitForTrace(std::string_view text, int count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // klsim's clock (seconds since it started) at the `occurrence`-th trace line holding `text`.
  std::optional<double> traceTime(std::string_view text, int occurrence = 1) const;
  // klsim's clock now, as its trace gives it: klsim is sent a marker (a command it does not know,
  // which changes nothing) and the time stamp of its refusal is read back. Every byte the
  // terminal had written to the line by then has been read and traced before that line.
  std::optional<double> simulatorTime(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until klsim's clock, read as simulatorTime() reads it, has reached `seconds`: the
  // positive marker that klsim has seen the line up to then.
  bool waitForSimulatorTime(double seconds,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Ends kltest, then stops klsim with SIGTERM (SIGKILL if it does not go).
  StopResult stop();

  // The screen and the end of the trace, for a failure's message.
  std::string diagnostics();

 private:
  bool tmuxCommand(std::vector<std::string> arguments, std::string* output = nullptr);
  void startSimulator(std::vector<std::string> arguments);

  ScratchDirectory scratch_;
  const std::filesystem::path& directory_ = scratch_.path();
  std::filesystem::path link_;
  pid_t simulator_ = -1;
  std::unique_ptr<TmuxSession> pane_;
  std::string socketPath_;
  bool ready_ = false;
  std::string error_;
  std::optional<StopResult> stopped_;
  int markers_ = 0;
};

}  // namespace kl::test
