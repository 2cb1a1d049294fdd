/*
 * Drives tmux by running its command-line client once per request: tmux() forks the client,
 * collects its output and returns its status, and typing, screen reading and state queries are all
 * built on it. A socket name of its own ties those calls to one private server. start() brings up
 * the server and session and learns the process ids, which stop() later needs to see both
 * processes gone. Waiting is done by polling against a steady-clock deadline.
 */
#include "support/tmux_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kl::test {

namespace {

using Clock = std::chrono::steady_clock;

// The session name can be fixed because each object talks to its own server.
constexpr const char* kTarget = "kl";
constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::string tmuxProgram() {
  for (const char* candidate : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// Entries are filed under their first letter: tmux-256color is looked for as t/tmux-256color below
// each base.
bool haveTerminfo(const std::string& name) {
  for (const char* base : {"/usr/share/terminfo", "/lib/terminfo", "/etc/terminfo"}) {
    if (std::filesystem::exists(std::string(base) + "/" + name.substr(0, 1) + "/" + name)) {
      return true;
    }
  }
  return false;
}

// The process id separates test programs running at once, the counter separates sessions within
// one program, and the clock value covers a process id that is used again.
std::string uniqueSocketName() {
  static std::atomic<int> counter{0};
  const auto stamp = Clock::now().time_since_epoch().count();
  return "kltest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(stamp);
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool processGone(int pid) {
  // Zero stands for an unknown process. It must not reach waitpid or kill, where zero and negative
  // values address groups of processes.
  if (pid <= 0) return true;
  // The server and the pane's program come to this process when their parents end.
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
  // Only ESRCH proves absence; a failure such as EPERM means the process still exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter comes two places after the parenthesis that closes the program name. The name
  // may contain parentheses itself, hence the search from the right: in "42 (a) b) Z" the last one
  // is at index 8 and the state at 10.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool waitGone(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!processGone(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The whole text must be a number: "12x" stops after 2 of 3 characters and gives nullopt. The
// catch covers text without digits and values too large for int.
std::optional<int> parseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::string trimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// The high bits of the lead byte give the length: 0xE2 masked with 0xF0 is 0xE0, so 3 bytes.
// Continuation bytes yield 1, which keeps splitGlyphs moving forward on malformed text.
size_t utf8Length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::vector<std::string> splitGlyphs(std::string_view row) {
  std::vector<std::string> glyphs;
  for (size_t i = 0; i < row.size();) {
    // A sequence cut off by the end of the row is clipped to the bytes that are left.
    const size_t length = std::min(utf8Length(static_cast<unsigned char>(row[i])), row.size() - i);
    glyphs.emplace_back(row.substr(i, length));
    i += length;
  }
  return glyphs;
}

// A row outside the screen leaves the glyph list empty, so the result is all blanks. From the row
// "ab", column 2 and length 3 give "b" and two blanks.
std::string cellsOf(const std::vector<std::string>& rows, int row, int column, int length) {
  std::vector<std::string> glyphs;
  if (row >= 1 && row <= static_cast<int>(rows.size())) {
    glyphs = splitGlyphs(rows[static_cast<size_t>(row - 1)]);
  }
  std::string out;
  for (int c = column; c < column + length; ++c) {
    out += c >= 1 && c <= static_cast<int>(glyphs.size()) ? glyphs[static_cast<size_t>(c - 1)]
                                                          : std::string(" ");
  }
  return out;
}

bool TmuxSession::waitForProcessEnd(int pid, std::chrono::milliseconds timeout) {
  return waitGone(pid, timeout);
}

bool TmuxSession::available() {
  return !tmuxProgram().empty();
}

TmuxSession::TmuxSession(std::vector<std::string> command)
    : TmuxSession(std::move(command), Options{}) {}

TmuxSession::TmuxSession(std::vector<std::string> command, Options options)
    : socketName_(uniqueSocketName()) {
  start(std::move(command), options);
}

TmuxSession::~TmuxSession() {
  stop();
}

TmuxSession::Result TmuxSession::tmux(std::vector<std::string> arguments) {
  Result result;
  const std::string program = tmuxProgram();
  if (program.empty()) return result;
  // An empty configuration file keeps the user's own tmux settings from changing what tests see.
  std::vector<std::string> all = {program, "-L", socketName_, "-f", "/dev/null"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `all`, which must stay unchanged until execv.
  // Building them before the fork spares the child any allocation.
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  if (child == 0) {
    // The server outlives this call: it must not keep the test's descriptors (ptys, pipes).
    ::dup2(out[1], STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(devNull, STDERR_FILENO);
    }
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Output is drained before waitpid: a client blocked on a full pipe would not exit, and the wait
  // would not return.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed execv shows up as 127, and a client ended by a signal as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void TmuxSession::start(std::vector<std::string> command, const Options& options) {
  if (!available()) {
    startError_ = "tmux is not installed";
    return;
  }
  // The server leaves its parent at once; as the subreaper this process can reap it and the
  // pane's program and so leave no zombie behind.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string term = options.term;
  if (term.empty()) term = haveTerminfo("tmux-256color") ? "tmux-256color" : "screen";
  // env runs the program in its own place (the pane's process is the program) with TERM as
  // wanted; tmux would otherwise set its default-terminal.
  std::vector<std::string> run = {"env", "TERM=" + term};
  // Later assignments win in env, so a TERM entry among these overrides the one above.
  run.insert(run.end(), options.environment.begin(), options.environment.end());
  run.insert(run.end(), command.begin(), command.end());

  // The options must hold before the program can end, so they are set on the server first.
  std::vector<std::string> arguments = {
      "start-server", ";", "set-option", "-g",  "exit-empty",
      "off",          ";", "set-option", "-g",  "status",
      "off",          ";", "set-option", "-wg", "remain-on-exit",
      "on",           ";", "set-option", "-wg", "aggressive-resize",
      "off",          ";"};
  // These follow the defaults, so a caller's value for the same option replaces them.
  for (const auto& [name, value] : options.windowOptions) {
    arguments.insert(arguments.end(), {"set-option", "-wg", name, value, ";"});
  }
  arguments.insert(arguments.end(),
                   {"new-session", "-d", "-s", kTarget, "-x", std::to_string(options.columns), "-y",
                    std::to_string(options.rows)});
  if (!options.workingDirectory.empty()) {
    arguments.push_back("-c");
    arguments.push_back(options.workingDirectory);
  }
  // The program and its arguments go last, since new-session takes what follows its options as the
  // command.
  arguments.insert(arguments.end(), run.begin(), run.end());
  const Result result = tmux(arguments);
  // With exit-empty off, a server whose session failed would linger, so stop() ends it here.
  if (result.status != 0) {
    startError_ = "tmux new-session failed";
    stop();
    return;
  }
  started_ = true;
  // The socket path is asked for last because it is taken as the whole remainder, spaces included.
  // From "812 805 /tmp/s" the blanks at 3 and 7 give pane 812 and server 805. If the reply has
  // another shape, the ids stay 0, meaning unknown.
  const std::string ids = format("#{pane_pid} #{pid} #{socket_path}");
  const size_t first = ids.find(' ');
  const size_t second = ids.find(' ', first + 1);
  if (first != std::string::npos && second != std::string::npos) {
    panePid_ = parseInt(ids.substr(0, first)).value_or(0);
    serverPid_ = parseInt(ids.substr(first + 1, second - first - 1)).value_or(0);
    socketPath_ = ids.substr(second + 1);
  }
}

void TmuxSession::sendText(std::string_view text) {
  // The -l flag makes tmux type the text literally; without it a text like "Enter" would press
  // that key.
  if (!text.empty()) tmux({"send-keys", "-t", kTarget, "-l", std::string(text)});
}

void TmuxSession::sendKeys(const std::vector<std::string>& keyNames) {
  std::vector<std::string> arguments = {"send-keys", "-t", kTarget};
  arguments.insert(arguments.end(), keyNames.begin(), keyNames.end());
  tmux(arguments);
}

std::string TmuxSession::capture(bool withEscapes) {
  std::vector<std::string> arguments = {"capture-pane", "-p", "-t", kTarget};
  if (withEscapes) arguments.push_back("-e");
  return tmux(arguments).output;
}

std::vector<std::string> TmuxSession::screen() {
  std::vector<std::string> rows;
  const std::string text = capture();
  size_t start = 0;
  // A final newline adds no extra row: "a\n\nb\n" gives three rows, the middle one empty.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    rows.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

std::string TmuxSession::row(int row) {
  const std::vector<std::string> rows = screen();
  if (row < 1 || row > static_cast<int>(rows.size())) return {};
  return rows[static_cast<size_t>(row - 1)];
}

// The screen is checked before the clock, so even a zero timeout looks once. Rows are joined by
// newlines in the capture, so a text that runs across two rows is not found.
bool TmuxSession::waitForText(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (capture().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// settleStatus() may wait up to two seconds more for the status, on top of `timeout`.
bool TmuxSession::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!started_ || format("#{pane_dead}") != "1") {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return settleStatus();
}

bool TmuxSession::alive() {
  return started_ && format("#{pane_dead}") == "0";
}

// The pane reads as dead when the program closes its terminal; its status comes when the server
// has reaped it, on SIGCHLD. tmux 3.3 now and then misses that signal and leaves the program a
// zombie: another SIGCHLD makes it look again.
bool TmuxSession::settleStatus() {
  if (!started_ || format("#{pane_dead}") != "1") return false;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    // Joining both formats makes the text non-empty whether the program exited or was ended by a
    // signal.
    if (!format("#{pane_dead_status}#{pane_dead_signal}").empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
    if (serverPid_ > 0) ::kill(serverPid_, SIGCHLD);
  }
}

std::optional<int> TmuxSession::exitStatus() {
  if (!settleStatus()) return std::nullopt;
  // An empty format, as after an end by signal, becomes nullopt in parseInt.
  return parseInt(format("#{pane_dead_status}"));
}

std::optional<int> TmuxSession::exitSignal() {
  if (!settleStatus()) return std::nullopt;
  return parseInt(format("#{pane_dead_signal}"));
}

int TmuxSession::pid() {
  return panePid_;
}

std::string TmuxSession::format(const std::string& text) {
  // The line end is taken off so that callers can compare the answer with plain values such as
  // "1".
  return trimLineEnd(tmux({"display-message", "-p", "-t", kTarget, text}).output);
}

// The process ids are kept, so stop() can still wait for both processes afterwards.
void TmuxSession::hangUp() {
  if (!available()) return;
  tmux({"kill-server"});
  started_ = false;
}

// Repeated calls do no harm, as the destructor may follow an earlier stop(): the ids are reset to
// 0, which waitGone() treats as already gone, and that also prevents a signal to an unrelated
// process that later gets the same id.
void TmuxSession::stop() {
  hangUp();
  // The server hangs up the pane's terminal; a program that does not go then is made to.
  if (!waitGone(panePid_, std::chrono::seconds(2)) && panePid_ > 0) {
    ::kill(panePid_, SIGKILL);
    waitGone(panePid_, std::chrono::seconds(2));
  }
  if (!waitGone(serverPid_, std::chrono::seconds(2)) && serverPid_ > 0) {
    ::kill(serverPid_, SIGKILL);
    waitGone(serverPid_, std::chrono::seconds(2));
  }
  // A pane program that ended just before the server is left to this process, the subreaper.
  for (int pid : {panePid_, serverPid_}) {
    if (pid > 0) ::waitpid(pid, nullptr, WNOHANG);
  }
  panePid_ = 0;
  serverPid_ = 0;
  // The socket file is removed last, once the server has been waited for.
  if (!socketPath_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);
    socketPath_.clear();
  }
}

}  // namespace kl::test
