/*
 * Runs the simulator as a child process and kltest in a tmux pane, both in one scratch directory,
 * and lets a test drive and observe them. The constructor starts the simulator and sets ready_
 * once its link and control FIFO exist; startTerminal() then opens the pane and pipes its raw
 * output to terminal.out. What a test observes comes from the pane's screen, from terminal.out and
 * from trace.txt, and the waiting methods poll these against a deadline. stop() ends the terminal
 * before the simulator and stores its result, so the destructor may call it again.
 */
#include "support/klsim_session.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/screen_texts.h"

namespace kl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kPoll = 20ms;

// Splits SGR parameter text at ';' and ':', an empty field counting as 0: "1;;31" gives 1, 0, 31.
// Empty text gives a single 0, so ESC[m resets the pen as ESC[0m does.
std::vector<int> parameters(std::string_view text) {
  std::vector<int> values;
  int value = 0;
  bool any = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      any = true;
    } else if (c == ';' || c == ':') {
      values.push_back(any ? value : 0);
      value = 0;
      any = false;
    }
  }
  values.push_back(any ? value : 0);
  return values;
}

// The colours in force at one point of a capture. Reverse is a flag and swaps nothing here, so
// colours set while it is on still land in their own field and code 27 can undo it.
struct Pen {
  int foreground = -1;
  int background = -1;
  bool reverse = false;
};

// Codes act from left to right, so 0;31 resets first and then sets foreground 1. Codes without a
// branch, such as 1 for bold, leave the pen alone.
void applySgr(Pen& pen, const std::vector<int>& codes) {
  for (size_t i = 0; i < codes.size(); ++i) {
    const int code = codes[i];
    if (code == 0) {
      pen = Pen{};
    } else if (code == 7) {
      pen.reverse = true;
    } else if (code == 27) {
      pen.reverse = false;
    } else if (code >= 30 && code <= 37) {
      pen.foreground = code - 30;
    } else if (code >= 90 && code <= 97) {
      // Bright colours follow the eight plain ones: 91 becomes 1 + 8 = 9.
      pen.foreground = code - 90 + 8;
    } else if (code == 39) {
      pen.foreground = -1;
    } else if (code >= 40 && code <= 47) {
      pen.background = code - 40;
    } else if (code >= 100 && code <= 107) {
      pen.background = code - 100 + 8;
    } else if (code == 49) {
      pen.background = -1;
    } else if (code == 38 || code == 48) {
      // The operands follow as further codes and must be stepped over, or they would be read as
      // codes themselves: 38;5;12 sets foreground 12 and moves i on by two. Without a palette
      // number the colour falls back to the default, -1.
      int colour = -1;
      if (i + 2 < codes.size() && codes[i + 1] == 5) {
        colour = codes[i + 2];
        i += 2;
      } else if (i + 4 < codes.size() && codes[i + 1] == 2) {
        i += 4;  // direct colour: not one of the palette's
      }
      (code == 38 ? pen.foreground : pen.background) = colour;
    }
  }
}

}  // namespace

// One pass over the bytes: escape sequences change the pen or are skipped, a newline opens a row,
// and everything else becomes a cell in the pen's present colours.
std::vector<std::vector<PaneCell>> parsePaneCells(std::string_view captured) {
  std::vector<std::vector<PaneCell>> rows(1);
  Pen pen;
  size_t i = 0;
  while (i < captured.size()) {
    const unsigned char c = static_cast<unsigned char>(captured[i]);
    if (c == 0x1B && i + 1 < captured.size() && captured[i + 1] == '[') {
      // A control sequence ends at its first byte from 0x40 to 0x7E. Only those ending in 'm'
      // touch the pen.
      size_t end = i + 2;
      while (end < captured.size() && !(captured[end] >= 0x40 && captured[end] <= 0x7E)) {
        ++end;
      }
      // A sequence cut off by the end of the input ends the parse with the cells read so far.
      if (end >= captured.size()) break;
      if (captured[end] == 'm') applySgr(pen, parameters(captured.substr(i + 2, end - i - 2)));
      i = end + 1;
      continue;
    }
    if (c == 0x1B && i + 1 < captured.size() && captured[i + 1] == ']') {
      // An operating-system command (hyperlinks): up to BEL or ST.
      size_t end = i + 2;
      while (end < captured.size() && captured[end] != '\a' &&
             !(captured[end] == 0x1B && end + 1 < captured.size() && captured[end + 1] == '\\')) {
        ++end;
      }
      // BEL is one byte and ST two, so i lands just after either. Without a terminator i passes
      // the end and the loop finishes.
      i = end + (end < captured.size() && captured[end] == '\a' ? 1 : 2);
      continue;
    }
    if (c == '\n') {
      rows.emplace_back();
      ++i;
      continue;
    }
    // The minimum keeps a glyph that is cut off at the end within the input.
    const size_t length = std::min(utf8Length(c), captured.size() - i);
    PaneCell cell;
    cell.glyph = std::string(captured.substr(i, length));
    // Reverse is resolved per cell: foreground 1 on the default (1, -1) is stored as (-1, 1).
    cell.foreground = pen.reverse ? pen.background : pen.foreground;
    cell.background = pen.reverse ? pen.foreground : pen.background;
    rows.back().push_back(std::move(cell));
    i += length;
  }
  // The newline after the last row opens an empty one, which is dropped: "a\nb\n" gives two rows.
  // Only one goes, so blank rows before it still count.
  if (rows.size() > 1 && rows.back().empty()) rows.pop_back();
  return rows;
}

// An operating-system command may itself end in BEL, which rings nothing, so such commands are
// skipped whole and only the BELs between them count.
int countBells(std::string_view output) {
  int bells = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == 0x1B && i + 1 < output.size() && output[i + 1] == ']') {
      size_t end = i + 2;
      while (end < output.size() && output[end] != '\a' &&
             !(output[end] == 0x1B && end + 1 < output.size() && output[end + 1] == '\\')) {
        ++end;
      }
      // Leaves i on the terminator's last byte, the BEL or the backslash after ESC, because the
      // loop's own ++i steps past it.
      i = end + (end < output.size() && output[end] == 0x1B ? 1 : 0);
      continue;
    }
    if (output[i] == '\a') ++bells;
  }
  return bells;
}

// Failures show as error() with ready() false. `linkName` only says which link to wait for and is
// not passed on, so `arguments` must make klsim create a link of that name if it is not the
// default.
KlsimSession::KlsimSession(std::vector<std::string> arguments, std::string linkName) {
  if (!scratch_.made()) {
    error_ = "no scratch directory";
    return;
  }
  link_ = directory_ / linkName;
  startSimulator(std::move(arguments));
}

// Members are destroyed after this body, so both programs have ended before scratch_ goes.
KlsimSession::~KlsimSession() {
  stop();
}

void KlsimSession::startSimulator(std::vector<std::string> arguments) {
  const std::string program = std::string(KL_BUILD_DIR) + "/klsim";
  if (::access(program.c_str(), X_OK) != 0) {
    error_ = program + " is not there";
    return;
  }
  // The file names are relative and resolve in the scratch directory, since the child changes to
  // it before the exec.
  std::vector<std::string> all = {program, "--trace", "trace.txt", "--control", "control"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // argv points into the strings of `all`, so it is filled only once `all` is complete.
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Taken before the fork, for the child to compare with its own parent.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    error_ = "fork failed";
    return;
  }
  if (child == 0) {
    // A test that dies takes its simulator with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test died before prctl took hold, no signal would ever come; a different parent shows
    // that.
    if (::getppid() != parent) ::_exit(125);
    if (::chdir(directory_.c_str()) != 0) ::_exit(126);
    const int out = ::open("klsim.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errors = ::open("klsim.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(errors, STDERR_FILENO);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  simulator_ = child;

  const auto deadline = SteadyClock::now() + 5s;
  while (SteadyClock::now() < deadline) {
    int status = 0;
    // An early end is noticed at once. The pid has been reaped here, so simulator_ is cleared to
    // keep stop() from signalling a number that may be reused.
    if (::waitpid(simulator_, &status, WNOHANG) == simulator_) {
      simulator_ = -1;
      error_ = "klsim ended at start: " + readWholeFile(directory_ / "klsim.err");
      return;
    }
    // Both are needed: kltest opens the link and control() the FIFO.
    if (fs::is_symlink(link_) && fs::exists(directory_ / "control")) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // simulator_ stays set, so stop() still ends the process.
  error_ = "klsim made no link within 5 s";
}

void KlsimSession::writeConfiguration(std::string_view bytes) {
  scratch_.write("RFTST.CFG", bytes);
}

// A missing file gives nullopt, which keeps it apart from an empty one.
std::optional<std::string> KlsimSession::configuration() const {
  if (!fs::exists(directory_ / "RFTST.CFG")) return std::nullopt;
  return readWholeFile(directory_ / "RFTST.CFG");
}

// Any earlier pane is ended first and its output and pid files are removed, so that
// terminalOutput() and stopTerminal() never take the last run's for this one's.
bool KlsimSession::startTerminal(bool underShell, const std::vector<std::string>& arguments) {
  stopTerminal();
  std::error_code ignored;
  fs::remove(directory_ / "terminal.out", ignored);
  fs::remove(directory_ / "pipe.pid", ignored);
  const std::string program = std::string(KL_BUILD_DIR) + "/kltest";
  TmuxSession::Options options;
  options.workingDirectory = directory_.string();
  options.environment = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  std::vector<std::string> command = {program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  if (underShell) {
    // The program arrives as $0 and its arguments as "$@", so none of them needs quoting inside
    // the script. tr turns the newlines and semicolons of stty's report into single spaces, which
    // puts the settings on one line.
    command = {"/bin/sh", "-c",
               "\"$0\" \"$@\"; echo \"kltest-exit=$?\"; echo \"tty: $(stty -a | tr -s '\\n;' "
               "'  ')\"; exec sleep 600",
               program};
    command.insert(command.end(), arguments.begin(), arguments.end());
  }
  pane_ = std::make_unique<TmuxSession>(command, options);
  if (!pane_->started()) {
    error_ = pane_->startError();
    pane_.reset();
    return false;
  }
  // tmuxCommand() refuses to run without this path, so it must be set before pipe-pane.
  socketPath_ = pane_->format("#{socket_path}");
  // What the terminal writes, as it writes it: texts that are drawn and drawn over before the
  // pane is looked at, and the bells, show only here.
  return tmuxCommand({"pipe-pane", "-o",
                      "echo $$ > '" + (directory_ / "pipe.pid").string() + "'; exec cat >> '" +
                          (directory_ / "terminal.out").string() + "'"});
}

// Runs one tmux client against the pane's own server; true only when it exits with 0. `output` is
// filled even when the client fails.
bool KlsimSession::tmuxCommand(std::vector<std::string> arguments, std::string* output) {
  if (socketPath_.empty()) return false;
  std::vector<std::string> all = {"/usr/bin/tmux", "-S", socketPath_};
  if (::access(all[0].c_str(), X_OK) != 0) all[0] = "tmux";
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipeEnds[2];
  // Close-on-exec covers both ends; the copy that dup2 makes on standard output lacks the flag and
  // survives the exec.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    return false;
  }
  if (child == 0) {
    if (::chdir(directory_.c_str()) != 0) ::_exit(126);
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  // The output is read to its end before the wait, since a client blocked on a full pipe would
  // never exit. The end comes because this process has already closed its own write end.
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = std::move(text);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// A process of the tmux session comes to this process, the session's subreaper, when the
// server has gone; it may have ended just before, and then nobody else reaps it.
void reap(int pid) {
  // strtol gives 0 for an empty pipe.pid, and waitpid and kill take 0 and negative numbers as
  // whole groups of processes.
  if (pid <= 1) return;
  const auto deadline = SteadyClock::now() + 2s;
  // 0: a child of this process that still runs; anything else: reaped now, or not ours.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (SteadyClock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

// The pid must be fetched while the pane still exists, and reaping comes after the stop, when the
// processes are on their way out. pipe.pid names the cat, because exec kept the pid its shell
// wrote there.
void KlsimSession::stopTerminal() {
  if (!pane_) return;
  const int program = pane_->pid();
  pane_->stop();
  pane_.reset();
  reap(program);
  reap(static_cast<int>(std::strtol(readWholeFile(directory_ / "pipe.pid").c_str(), nullptr, 10)));
  socketPath_.clear();
}

// Marks and cursor must both be right in the same round. The screen is looked at before the
// deadline is checked, so even a zero timeout looks once, and a pane that has died ends the wait
// early.
bool KlsimSession::waitForMainScreen(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (pane_) {
    const std::vector<std::string> rows = pane_->screen();
    if (mainScreenMarksStand(
            [&](int row, int column, int length) { return cellsOf(rows, row, column, length); }) &&
        cursor() == "1," + std::to_string(kEntryRow) + ",1") {
      return true;
    }
    if (SteadyClock::now() >= deadline || !pane_->alive()) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

// tmux counts from 0, so its "0,23,1" becomes "1,24,1". A reply that is not three numbers with
// commas is returned unchanged.
std::string KlsimSession::cursor() {
  if (!pane_) return {};
  const std::string raw = pane_->format("#{cursor_x},#{cursor_y},#{cursor_flag}");
  int x = 0;
  int y = 0;
  int visible = 0;
  char comma = 0;
  char secondComma = 0;
  std::istringstream fields(raw);
  if (!(fields >> x >> comma >> y >> secondComma >> visible) || comma != ',' ||
      secondComma != ',') {
    return raw;
  }
  return std::to_string(x + 1) + "," + std::to_string(y + 1) + "," + std::to_string(visible);
}

// -e keeps the colour sequences that parsePaneCells() reads and -N the trailing spaces, so
// coloured blanks at a row's end count as cells. No pane or a failed capture gives no rows.
std::vector<std::vector<PaneCell>> KlsimSession::cells() {
  std::string captured;
  if (!pane_ || !tmuxCommand({"capture-pane", "-p", "-e", "-N"}, &captured)) return {};
  return parsePaneCells(captured);
}

// Each call captures the pane anew, so two calls may see different screens; take cells() once to
// compare several cells. A position outside the capture gives a blank in default colours.
PaneCell KlsimSession::cell(int row, int column) {
  const auto screen = cells();
  if (row < 1 || row > static_cast<int>(screen.size())) return {};
  const auto& cellsOfRow = screen[static_cast<size_t>(row - 1)];
  if (column < 1 || column > static_cast<int>(cellsOfRow.size())) return {};
  return cellsOfRow[static_cast<size_t>(column - 1)];
}

std::string KlsimSession::text(int row, int column, int length) {
  if (!pane_) return {};
  return pane_->text(row, column, length);
}

bool KlsimSession::waitForTextAt(int row, int column, std::string_view expected,
                                 std::chrono::milliseconds timeout) {
  // Counted in glyphs, not bytes, because text() takes a number of cells: a two-byte letter fills
  // one.
  const int length = static_cast<int>(splitGlyphs(expected).size());
  const auto deadline = SteadyClock::now() + timeout;
  while (pane_) {
    if (text(row, column, length) == expected) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

bool KlsimSession::waitForText(std::string_view expected, std::chrono::milliseconds timeout) {
  return pane_ && pane_->waitForText(expected, timeout);
}

// Without a pane the text is dropped silently, as press() drops its key.
void KlsimSession::type(std::string_view text) {
  if (pane_) pane_->sendText(text);
}

void KlsimSession::press(const std::string& keyName) {
  if (pane_) pane_->sendKey(keyName);
}

std::string KlsimSession::terminalOutput() const {
  return readWholeFile(directory_ / "terminal.out");
}

// bells() recounts the whole file, so `count` is the total since the pane started, not the number
// of new bells.
bool KlsimSession::waitForBells(int count, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (bells() >= count) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

// Taking terminalOutput().size() before an action and passing it as `from` keeps earlier text from
// matching. A match must begin at or after `from`.
bool KlsimSession::waitForOutput(std::string_view text, size_t from,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    const std::string output = terminalOutput();
    if (output.size() > from && output.find(text, from) != std::string::npos) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

// True means that the line was written, not that klsim has acted on it; waitForTrace() can show
// that.
bool KlsimSession::control(std::string_view command) {
  if (!ready_) return false;
  // klsim holds the FIFO open, so a writer never waits for a reader.
  const int fd = ::open((directory_ / "control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string line(command);
  line.push_back('\n');
  // The line goes out in one write, and a partial write counts as failure.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

std::string KlsimSession::trace() const {
  return readWholeFile(directory_ / "trace.txt");
}

// Counts lines, not matches: a line that holds `text` twice adds one.
int KlsimSession::traceCount(std::string_view text) const {
  std::istringstream lines(trace());
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// `count` covers the trace from its beginning, so lines from before the call count too.
bool KlsimSession::waitForTrace(std::string_view text, int count,
                                std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (traceCount(text) >= count) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<double> KlsimSession::traceTime(std::string_view text, int occurrence) const {
  std::istringstream lines(trace());
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    // `seen` grows only on matching lines. For occurrence 2 the first match gives 1 < 2 and is
    // passed over; the second falls through to be read.
    if (line.find(text) == std::string::npos || ++seen < occurrence) continue;
    double seconds = 0;
    // The stamp is the number that opens the line; a line without one gives nullopt.
    if (!(std::istringstream(line) >> seconds)) return std::nullopt;
    return seconds;
  }
  return std::nullopt;
}

std::optional<double> KlsimSession::simulatorTime(std::chrono::milliseconds timeout) {
  char marker[32];
  // A fresh number each time keeps an earlier marker's line from answering for this one, and the
  // padding to six digits keeps marker 1 from matching inside marker 10.
  std::snprintf(marker, sizeof marker, "test-marker-%06d", ++markers_);
  if (!control(marker) || !waitForTrace(marker, 1, timeout)) return std::nullopt;
  return traceTime(marker);
}

bool KlsimSession::waitForSimulatorTime(double seconds, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // Worked out anew each round, so that the marker's round trip and the sleep share one timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) return false;
    const std::optional<double> now = simulatorTime(left);
    if (!now) return false;
    // Otherwise the sleep below lasts the difference plus 1 ms, which makes up for the truncation:
    // from 12.0 to 12.5 it is 501 ms, or less if the timeout is nearer.
    if (*now >= seconds) return true;
    // No sooner than klsim's clock can have got there.
    std::this_thread::sleep_for(
        std::min(left, std::chrono::milliseconds(static_cast<long>((seconds - *now) * 1000) + 1)));
  }
}

KlsimSession::StopResult KlsimSession::stop() {
  if (stopped_) return *stopped_;
  stopTerminal();
  StopResult result;
  if (simulator_ > 0) {
    ::kill(simulator_, SIGTERM);
    const auto deadline = SteadyClock::now() + 5s;
    int status = 0;
    pid_t reaped = 0;
    // waitpid gives 0 while klsim still runs, so the loop leaves early once it has ended.
    while ((reaped = ::waitpid(simulator_, &status, WNOHANG)) == 0 &&
           SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (reaped == simulator_) {
      result.ended = true;
      // A death by signal 15 reads as 143. When SIGKILL was needed, `ended` stays false and the
      // status -1, so ok() fails.
      result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      ::kill(simulator_, SIGKILL);
      ::waitpid(simulator_, &status, 0);
    }
    simulator_ = -1;
  }
  std::error_code ignored;
  // symlink_status looks at the link itself; following it would report a dangling link as gone.
  result.linkRemoved = !link_.empty() && !fs::exists(fs::symlink_status(link_, ignored));
  stopped_ = result;
  return result;
}

// Works with or without a pane; the screen part is left out when there is none.
std::string KlsimSession::diagnostics() {
  std::ostringstream out;
  if (pane_) {
    out << "screen (cursor " << cursor() << "):\n";
    int number = 1;
    for (const std::string& row : pane_->screen()) {
      out << (number < 10 ? " " : "") << number << "|" << row << "\n";
      ++number;
    }
  }
  std::vector<std::string> lines;
  std::istringstream traced(trace());
  for (std::string line; std::getline(traced, line);) lines.push_back(line);
  out << "trace (end):\n";
  // Starts at the last 40 lines: 100 lines begin at index 60. The size is tested first because the
  // unsigned subtraction would wrap on a shorter trace.
  for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
    out << lines[i] << "\n";
  }
  const std::string errors = readWholeFile(directory_ / "klsim.err");
  if (!errors.empty()) out << "klsim errors:\n" << errors;
  return out.str();
}

}  // namespace kl::test
