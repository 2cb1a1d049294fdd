/*
 * Runs a command through popen and reads its output to the end before pclose collects the exit
 * status.
 */
#include "support/shell_run.h"

#include <sys/wait.h>

#include <cstdio>

namespace kl::test {

ShellRun runShell(const std::string& command) {
  ShellRun run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ShellRun runPythonReader(std::string_view script, const std::string& path) {
  // Standard error joins the captured output, so a reader's reason for refusing a file reaches the
  // test.
  return runShell("python3 '" KL_SOURCE_DIR "/tests/record/" + std::string{script} + "' '" + path +
                  "' 2>&1");
}

}  // namespace kl::test
