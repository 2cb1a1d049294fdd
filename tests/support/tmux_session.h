// Runs a program on a pseudo-terminal in a detached tmux session of its own (a private server on
// a socket nobody else uses), types at it and reads its screen. The session and every process in
// it are gone when the object is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl::test {

// How many bytes the UTF-8 sequence that starts with `lead` takes (1 for a byte that starts none).
size_t utf8Length(unsigned char lead);
// The cells of a plain row as tmux shows it, one code point each.
std::vector<std::string> splitGlyphs(std::string_view row);
// `length` cells of the plain screen `rows` from (row, column), counted from 1, with blanks where
// nothing was drawn.
std::string cellsOf(const std::vector<std::string>& rows, int row, int column, int length);

class TmuxSession {
 public:
  struct Options {
    int columns = 80;
    int rows = 25;
    std::string workingDirectory;  // empty: the current one
    // TERM inside the pane; empty: tmux's own when the terminfo database has it.
    std::string term;
    std::vector<std::string> environment;  // extra "NAME=value" entries
    // Window options ("alternate-screen", "off") set before the program starts.
    std::vector<std::pair<std::string, std::string>> windowOptions;
  };

  // Starts `command` (a program and its arguments, run without a shell). started() tells whether
  // tmux could do it.
  explicit TmuxSession(std::vector<std::string> command);
  TmuxSession(std::vector<std::string> command, Options options);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Whether the tmux program is there at all.
  static bool available();

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }

  // Typing: text exactly as given, or tmux's key names ("Escape", "M-s", "F1", "Enter", "C-t").
  void sendText(std::string_view text);
  void sendKeys(const std::vector<std::string>& keyNames);
  void sendKey(const std::string& keyName) { sendKeys({keyName}); }

  // The screen as rows of text (trailing blanks dropped), or with the colour and attribute
  // escapes tmux shows for it.
  std::vector<std::string> screen();
  std::string capture(bool withEscapes = false);
  // Row `row` (1-based) of the plain screen; empty when there is no such row.
  std::string row(int row);
  // `length` cells of row `row` from column `column`, counted from 1, blanks where nothing was
  // drawn.
  std::string text(int row, int column, int length) {
    return cellsOf(screen(), row, column, length);
  }

  // Waits until `text` stands somewhere on the screen; false when it did not come in time.
  bool waitForText(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the program in the pane has ended and its status is known.
  bool waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool alive();
  // How the program ended: its exit status, or the signal that ended it (nullopt until it has
  // ended and been reaped).
  std::optional<int> exitStatus();
  std::optional<int> exitSignal();
  // The process id of the program in the pane (0 when unknown).
  int pid();

  // A tmux format (such as "#{cursor_x},#{cursor_y}" or "#{alternate_on}") for the pane.
  std::string format(const std::string& text);

  // Ends the server, which hangs up the pane's terminal, without forcing the program to go.
  void hangUp();
  // Ends the server and every process in the session; called by the destructor.
  void stop();

  // Waits until the process has ended (a zombie counts as ended); false on time-out.
  static bool waitForProcessEnd(int pid, std::chrono::milliseconds timeout);

 private:
  struct Result {
    int status = -1;
    std::string output;
  };
  Result tmux(std::vector<std::string> arguments);
  void start(std::vector<std::string> command, const Options& options);
  bool settleStatus();

  std::string socketName_;
  std::string socketPath_;
  bool started_ = false;
  std::string startError_;
  int panePid_ = 0;
  int serverPid_ = 0;
};

}  // namespace kl::test
