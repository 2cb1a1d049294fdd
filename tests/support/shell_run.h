// A command run through the shell to its end, for the tests that check scripts and read files
// back with Python's own parsers.
#pragma once

#include <string>
#include <string_view>

namespace kl::test {

struct ShellRun {
  int status = -1;  // the exit status; -1 when it could not run or a signal ended it
  std::string output;
};

// `command` by /bin/sh; what it wrote to standard output, read whole.
ShellRun runShell(const std::string& command);

// One of the tests' Python readers (tests/record/`script`) on the file at `path`: its status, and
// what it printed or why it refused the file.
ShellRun runPythonReader(std::string_view script, const std::string& path);

}  // namespace kl::test
