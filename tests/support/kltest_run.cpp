/*
 * Runs kltest once as a child and returns its exit status and what it printed. The child writes to
 * unlinked temporary files through inherited descriptors; the parent polls for its end, kills it
 * past the time limit, and then reads the files back.
 */
#include "support/kltest_run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace kl::test {

namespace {

// The child shares the file offset and leaves it at the end of its output, so reading needs the
// rewind.
std::string readAll(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// An unnamed file in the temporary folder: gone when closed.
int scratchFile() {
  std::string name = (std::filesystem::temp_directory_path() / "kltest-run-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

KltestRun runKltest(const std::filesystem::path& directory,
                    const std::vector<std::string>& arguments, const KltestRunOptions& options) {
  KltestRun run;
  const std::string program = std::string(KL_BUILD_DIR) + "/kltest";
  std::vector<const char*> argv{program.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  const int out = scratchFile();
  const int err = scratchFile();
  int closedPipe[2] = {-1, -1};
  // With the read end closed before the fork, no process holds it and kltest's writes find no
  // reader.
  if (options.output == StandardOutput::closedPipe && ::pipe(closedPipe) == 0) {
    ::close(closedPipe[0]);
  }
  // Without both files nothing is started, and the status stays empty.
  const pid_t pid = out >= 0 && err >= 0 ? ::fork() : -1;
  if (pid == 0) {
    int output = out;
    if (options.output == StandardOutput::full) output = ::open("/dev/full", O_WRONLY);
    if (options.output == StandardOutput::closedPipe) output = closedPipe[1];
    const int input = ::open("/dev/null", O_RDONLY);
    // A failed setup shows as status 126, a failed exec as 127.
    if (input < 0 || output < 0 || ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    // Set in the child alone, so the test keeps its own limit. It also caps the files that take
    // kltest's output.
    if (options.fileSizeLimit) {
      const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (options.detached) {
      ::setsid();
      ::setenv("TERM", "xterm", 1);
    }
    ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  if (closedPipe[1] >= 0) ::close(closedPipe[1]);
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Still running at the deadline: the status stays empty, but the output so far is read below.
    if (reaped == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  if (out >= 0) run.out = readAll(out);
  if (err >= 0) run.err = readAll(err);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  return run;
}

}  // namespace kl::test
