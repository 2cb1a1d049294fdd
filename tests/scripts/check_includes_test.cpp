// The include rule's check, run on a small tree of its own beside a copy of the script and the
// architecture page whose table of parts it reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_directory.h"
#include "support/shell_run.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh scratch tree holding the copies and a few stub headers, then adds the
// sources it needs with put() and runs the script with check().
class CheckIncludes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.made());
    // copy_file does not make directories, so both have to exist before the copies. The real
    // script and page are copied, so a change to either is tested as it stands.
    fs::create_directories(tree / "scripts");
    fs::create_directories(tree / "docs");
    fs::copy_file(fs::path{KL_SOURCE_DIR} / "scripts/check-includes",
                  tree / "scripts/check-includes");
    fs::copy_file(fs::path{KL_SOURCE_DIR} / "docs/architecture.md", tree / "docs/architecture.md");
    // One file of each part that the cases below include across.
    for (const char* file :
         {"src/device/devices.h", "src/link/codec.h", "src/record/link_event.h",
          "src/core/terminal_state.h", "src/screen/main_screen.h", "src/link/sending.h",
          "src/core/reply.h", "src/core/main_loop.h", "src/sim/unit.h"}) {
      // The stubs include nothing, so the bare tree keeps the rule and a finding comes from what a
      // test adds.
      put(file, "#pragma once\n");
    }
  }
  // Makes the directories on the way, and a failed write ends this helper but not the test that
  // called it.
  void put(const std::string& file, const std::string& text) {
    fs::create_directories((tree / file).parent_path());
    ASSERT_TRUE(tree.write(file, text));
  }
  // The error output is joined to the normal output, so a finding is seen wherever the script
  // prints it. No argument names the tree; running the copy is what points the check at it.
  test::ShellRun check() {
    return test::runShell("bash " + (tree / "scripts/check-includes").string() + " 2>&1");
  }

  test::ScratchDirectory tree;
};

TEST_F(CheckIncludes, IncludesDownTheOrderPass) {
  // Parts do not follow directories one to one: the table of cases below calls
  // core/terminal_state.h "state" and core/reply.h "io", so files in core can stand on both sides
  // of link.
  put("src/link/sending.cpp",
      "#include \"link/sending.h\"\n#include \"core/terminal_state.h\"\n"
      "#include \"screen/main_screen.h\"\n#include \"record/link_event.h\"\n");
  put("src/core/reply.cpp", "#include \"core/reply.h\"\n#include \"link/sending.h\"\n");
  put("src/sim/unit.cpp", "#include \"link/codec.h\"\n#include \"device/devices.h\"\n");
  const test::ShellRun run = check();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("every include keeps it"), std::string::npos) << run.output;
}

// Each include against the rule is named by file and line, with the reason.
TEST_F(CheckIncludes, EachIncludeAgainstTheRuleIsNamedWithItsLine) {
  struct Case {
    const char* file;
    const char* include;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"src/screen/help_screen.cpp", "#include \"link/sending.h\"",
       "src/screen/help_screen.cpp:2: screen may not include operations (link/sending.h)"},
      {"src/record/session_record.h", "#include \"core/terminal_state.h\"",
       "src/record/session_record.h:2: record may not include state (core/terminal_state.h)"},
      {"src/link/incoming.cpp", "#include \"core/reply.h\"",
       "src/link/incoming.cpp:2: operations may not include io (core/reply.h)"},
      {"src/screen/windows.cpp", "#include \"core/main_loop.h\"",
       "src/screen/windows.cpp:2: screen may not include core/main_loop.h"},
      {"src/sim/line.cpp", "#include \"link/sending.h\"",
       "src/sim/line.cpp:2: sim includes only cli device codec: not operations"},
      {"src/session/run.cpp", "#include \"sim/unit.h\"",
       "src/session/run.cpp:2: session may not include sim (sim/unit.h)"},
      {"src/link/codec.cpp", "#include \"record/link_event.h\"",
       "src/link/codec.cpp:2: the codec is pure"},
      {"src/core/services.cpp", "#include <termios.h>",
       "src/core/services.cpp:2: platform header <termios.h> outside src/device"},
  };
  for (const Case& c : cases) {
    // A comment fills the first line and puts the include on the second, so the ":2:" in each
    // expected text proves that the line is counted and not assumed.
    put(c.file, std::string{"// one file\n"} + c.include + "\n");
    const test::ShellRun run = check();
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.file << "\n" << run.output;
    // The offending file is removed before the next case; if it stayed, the status of 1 could come
    // from an earlier case.
    fs::remove(tree / c.file);
  }
  EXPECT_EQ(check().status, 0) << "the tree is clean again";
}

// Two parts that include each other are a cycle, reported besides the include that breaks the
// order.
TEST_F(CheckIncludes, PartsThatIncludeEachOtherAreACycle) {
  // Neither file includes the other. The cycle exists between their parts, state and screen, and
  // is found by joining the includes of all files in each part.
  put("src/core/services.cpp", "#include \"screen/main_screen.h\"\n");
  put("src/screen/windows.cpp", "#include \"core/terminal_state.h\"\n");
  const test::ShellRun run = check();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("a cycle of parts:"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("state"), std::string::npos) << run.output;
}

// The order is read from the architecture page: a row moved there moves the rule.
TEST_F(CheckIncludes, TheOrderComesFromTheArchitecturePage) {
  put("src/screen/help_screen.cpp", "#include \"link/sending.h\"\n");
  EXPECT_EQ(check().status, 1);
  std::string page = tree.read("docs/architecture.md");
  const std::string screenRow = "| `screen` | `src/screen` | the parts above |\n";
  const size_t at = page.find(screenRow);
  // The row must stand in the page word for word. If the page is reworded the test stops here,
  // where erase would otherwise be given a position that does not exist.
  ASSERT_NE(at, std::string::npos);
  page.erase(at, screenRow.size());
  // The `io` row is looked up after the erase because the text behind the removed row has shifted.
  // Placed just before it, screen comes below operations, and "the parts above" then takes in
  // link/sending.h.
  const size_t io = page.find("| `io` |");
  ASSERT_NE(io, std::string::npos);
  page.insert(io, screenRow);
  ASSERT_TRUE(tree.write("docs/architecture.md", page));
  const test::ShellRun run = check();
  EXPECT_EQ(run.status, 0) << run.output;

  // A page without a table must fail the check. If it passed, losing the table would silently
  // switch the rule off.
  ASSERT_TRUE(tree.write("docs/architecture.md", "# Architecture\n\nNo table here.\n"));
  const test::ShellRun without = check();
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.output.find("no order of parts found"), std::string::npos) << without.output;
}

}  // namespace
}  // namespace kl
