// The demo script as a user first tries it: asking for its help.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct ShellRun {
  int status = -1;
  std::string output;
};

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

// --help says how the demo is used and ends with status 0, before anything is built or started.
TEST(Demo, HelpIsShownAtOnceWithoutBuildingOrStartingAnything) {
  for (const char* option : {"--help", "-h", "--loss 30 --help"}) {
    const ShellRun run =
        runShell(std::string(KL_SOURCE_DIR) + "/scripts/demo " + option + " </dev/null 2>&1");
    EXPECT_EQ(run.status, 0) << option << "\n" << run.output;
    EXPECT_NE(run.output.find("Usage: scripts/demo [KLSIM-OPTION]..."), std::string::npos)
        << option << "\n"
        << run.output;
    EXPECT_EQ(run.output.find("== building"), std::string::npos) << option << "\n" << run.output;
  }
}

}  // namespace
