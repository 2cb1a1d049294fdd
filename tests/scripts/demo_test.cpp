// The demo script as a user first tries it: asking for its help.
#include <gtest/gtest.h>

#include <string>

#include "support/shell_run.h"

namespace {

using kl::test::runShell;
using kl::test::ShellRun;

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
