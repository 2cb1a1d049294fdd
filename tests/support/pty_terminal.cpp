/*
 * Starts a program on a pseudo-terminal and keeps what it writes, so a test can type at it and
 * look at the screen it draws. The constructor prepares the terminal, environment and arguments,
 * forks, and learns through a pipe whether the exec worked; only then does the reader thread
 * start. That thread appends to output_ under mutex_ and signals changed_, which the waiting
 * methods sleep on, while screen() feeds new output into cachedScreen_. The child's state, pid_
 * and status_, stays outside the mutex because the reader does not touch it.
 */
#include "support/pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/screen_texts.h"

extern char** environ;

namespace kl::test {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

bool isUtf8Locale(std::string locale) {
  std::transform(locale.begin(), locale.end(), locale.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return locale.find("utf-8") != std::string::npos || locale.find("utf8") != std::string::npos;
}

// Settings of the operator's environment that would change what the child does or how it draws.
bool replacedVariable(std::string_view entry) {
  // An entry without '=' counts as a name in full. Matches are left out of the copied environment,
  // so the TERM, LANG and LC_ALL added later have no rivals there.
  const std::string_view name = entry.substr(0, entry.find('='));
  return name == "TERM" || name == "LANG" || name.substr(0, 3) == "LC_" || name == "LINES" ||
         name == "COLUMNS" || name == "TMUX" || name == "ESCDELAY" || name == "TERM_PROGRAM" ||
         name.substr(0, 8) == "NCURSES_";
}

// A cooked terminal as a login shell leaves it, with a few settings off their defaults so that a
// program that puts back less than it found is caught.
void cookedModes(termios& modes) {
  modes.c_iflag = BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IUTF8;
  modes.c_oflag = OPOST | ONLCR;
  modes.c_cflag = (modes.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8 | CREAD;
  modes.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOKE;
  modes.c_cc[VINTR] = 0x03;
  modes.c_cc[VERASE] = 0x08;
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  cfsetispeed(&modes, B38400);
  cfsetospeed(&modes, B38400);
}

void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

std::string PtyTerminal::kltestPath() {
  return std::string(KL_BUILD_DIR) + "/kltest";
}

// options_ must be declared before utf8_ and cachedScreen_: members are initialised in declaration
// order, and both read it after the parameter has been moved from. Every early return leaves pid_
// at -1 and startError_ set, so started() is false and no reader runs.
PtyTerminal::PtyTerminal(Options options)
    : options_(std::move(options)),
      utf8_(isUtf8Locale(options_.locale)),
      cachedScreen_(options_.rows, options_.columns, utf8_) {
  if (options_.program.empty()) options_.program = kltestPath();

  winsize size{};
  size.ws_row = static_cast<unsigned short>(options_.rows);
  size.ws_col = static_cast<unsigned short>(options_.columns);
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
    startError_ = std::string("openpty: ") + std::strerror(errno);
    return;
  }
  setCloseOnExec(master_);
  setCloseOnExec(slave_);
  termios modes{};
  ::tcgetattr(slave_, &modes);
  cookedModes(modes);
  // Reads the modes back, so modesBefore_ holds what the terminal kept rather than what was asked
  // for.
  if (::tcsetattr(slave_, TCSANOW, &modes) != 0 || ::tcgetattr(slave_, &modesBefore_) != 0) {
    startError_ = std::string("tcsetattr: ") + std::strerror(errno);
    return;
  }

  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!replacedVariable(*entry)) environment.emplace_back(*entry);
  }
  environment.push_back("TERM=" + options_.term);
  environment.push_back("LANG=" + options_.locale);
  environment.push_back("LC_ALL=" + options_.locale);
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, so nothing may be added to it from here
  // to the exec.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{options_.program};
  words.insert(words.end(), options_.arguments.begin(), options_.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string directory = options_.workingDirectory.empty() ? "." : options_.workingDirectory;

  // A successful exec closes the child's write end and the parent reads 0 bytes; a failed step
  // sends its errno, so a full int means failure. The parent must close its own write end before
  // reading, or end of file would not come.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    startError_ = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  if (pid == 0) {
    auto fail = [&](int error) {
      [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    ::setsid();
    // Works only for a session leader without a terminal, hence setsid() first. Ctrl-C typed at
    // the master then reaches the child as SIGINT while ISIG is on.
    if (::ioctl(slave_, TIOCSCTTY, 0) != 0) fail(errno);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(slave_, fd) < 0) fail(errno);
    }
    // Nothing else of the test's goes with it: no other terminal, no unit's device.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Marked rather than closed, so report[1] can still carry an errno if chdir or execve fails.
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (::chdir(directory.c_str()) != 0) fail(errno);
    // A crash test must not leave a core file behind.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals and the blocked mask pass through exec, so both are reset; the calls for
    // SIGKILL and SIGSTOP just fail.
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // pid_ has to be set for reap() to collect a child whose exec failed; it then goes back to -1 so
  // that started() is false.
  pid_ = pid;
  if (got == static_cast<ssize_t>(sizeof error)) {
    startError_ = "cannot start " + options_.program + ": " + std::strerror(error);
    reap(true);
    pid_ = -1;
    return;
  }
  lastOutput_ = SteadyClock::now();
  reader_ = std::thread([this] { readLoop(); });
}

PtyTerminal::~PtyTerminal() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  // The reader uses master_, so it is joined before the descriptors are closed. Its poll runs out
  // after 20 ms, so it notices stopping_ soon even on a silent terminal.
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

void PtyTerminal::readLoop() {
  char buffer[8192];
  while (!stopping_) {
    pollfd watch{master_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, 20);
    if (ready > 0 && (watch.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
        lastOutput_ = SteadyClock::now();
        changed_.notify_all();
        continue;
      }
    }
    if (ready != 0) std::this_thread::sleep_for(20ms);  // an error or a hang-up: nothing to read
    std::lock_guard lock(mutex_);
    ++idlePolls_;
    changed_.notify_all();
  }
}

termios PtyTerminal::modesNow() const {
  termios modes{};
  ::tcgetattr(slave_, &modes);
  return modes;
}

void PtyTerminal::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool PtyTerminal::signal(int signal) {
  // running() reaps an ended child first, so no signal goes to a pid that was already collected
  // and may belong to another process.
  return running() && ::kill(pid_, signal) == 0;
}

std::string PtyTerminal::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

size_t PtyTerminal::outputSize() const {
  std::lock_guard lock(mutex_);
  return output_.size();
}

VtScreen PtyTerminal::screen() const {
  std::lock_guard lock(mutex_);
  // Feeds only the bytes past the cached screen's offset, so repeated calls do not replay the
  // whole output. The returned copy can be read without the lock.
  cachedScreen_.feed(std::string_view(output_).substr(cachedScreen_.offset()));
  return cachedScreen_;
}

bool PtyTerminal::waitForScreen(const std::function<bool(const VtScreen&)>& done,
                                std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so a zero timeout still gets one look. done runs
    // without the lock, so a change can slip in before the wait; the 20 ms limit bounds that
    // delay.
    if (done(screen())) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20ms);
  }
}

bool PtyTerminal::waitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForScreen([&](const VtScreen& screen) { return screen.find(text) != 0; }, timeout);
}

bool PtyTerminal::waitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = SteadyClock::now();
    // lastOutput_ starts at launch time, so silence before the first byte counts too.
    if (now - lastOutput_ >= quiet) return true;
    if (now >= deadline) return false;
    changed_.wait_for(lock, 10ms);
  }
}

bool PtyTerminal::reap(bool block) {
  // A wait status can be collected only once, so status_ keeps it and later calls end here.
  if (pid_ <= 0 || status_) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) status_ = status;
  return status_.has_value();
}

bool PtyTerminal::running() {
  return pid_ > 0 && !reap(false);
}

std::optional<int> PtyTerminal::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!reap(false)) {
    if (SteadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // The child is gone, so all it wrote is waiting on the terminal.
  waitUntilOutputTaken(2s);
  return status_;
}

bool PtyTerminal::waitUntilOutputTaken(std::chrono::milliseconds timeout) {
  // Two empty reads after this point mean the reader has taken all that was waiting.
  std::unique_lock lock(mutex_);
  // One round is not enough: it may be a poll that came up empty just before the last bytes
  // arrived and is counted only now. With idlePolls_ at 7, the wait ends at 9.
  const uint64_t seen = idlePolls_;
  return changed_.wait_for(lock, timeout, [&] { return idlePolls_ >= seen + 2; });
}

bool showsMainScreen(const VtScreen& screen) {
  return mainScreenMarksStand(
             [&](int row, int column, int length) { return screen.text(row, column, length); }) &&
         screen.cursorRow() == kEntryRow && screen.cursorColumn() == 1 && screen.cursorVisible();
}

// For COM2:, 4800 and 2 this gives "COM2:""4800""2" and CR LF, the same bytes as
// kDefaultConfiguration.
std::string configLine(std::string_view port, std::string_view baud, std::string_view address) {
  std::string line = "\"";
  line.append(port).append("\"\"").append(baud).append("\"\"").append(address);
  return line + "\"\r\n";
}

}  // namespace kl::test
