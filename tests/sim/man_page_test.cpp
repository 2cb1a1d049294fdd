// The manual pages: made from docs/man with the project's version, and klsim's page describes
// every option and control command the program takes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kl_version.h"
#include "sim/sim_options.h"

namespace kl::sim {
namespace {

std::string fileText(const std::string& path) {
  // A file that cannot be opened yields an empty string, so the callers check for content before
  // they compare.
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// As roff writes it: every '-' as "\-".
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    // "--loss" becomes "\-\-loss".
    if (c == '-') out += '\\';
    out += c;
  }
  return out;
}

TEST(ManPages, AreMadeFromDocsWithTheProjectVersion) {
  for (const char* page : {"klsim.1", "kltest.1"}) {
    std::string source = fileText(std::string(KL_SOURCE_DIR) + "/docs/man/" + page);
    const std::string built = fileText(std::string(KL_BUILD_DIR) + "/man/" + page);
    ASSERT_FALSE(source.empty()) << page;
    // The version is not written in the page itself.
    const size_t placeholder = source.find("@PROJECT_VERSION@");
    ASSERT_NE(placeholder, std::string::npos) << page;
    // Searching backwards from the placeholder must end at position 0: the page opens with its
    // title line, and no other one comes before the version.
    EXPECT_EQ(source.rfind(".TH ", placeholder), 0u) << page;
    // 17 is the length of "@PROJECT_VERSION@". Only the first occurrence is replaced.
    source.replace(placeholder, 17, KL_VERSION);
    EXPECT_EQ(built, source) << page;
  }
}

TEST(KlsimManPage, DescribesEveryOptionAndEveryControlCommand) {
  const std::string page = fileText(std::string(KL_SOURCE_DIR) + "/docs/man/klsim.1");
  const size_t options = page.find(".SH OPTIONS");
  const size_t commands = page.find(".SH CONTROL COMMANDS");
  ASSERT_NE(options, std::string::npos);
  ASSERT_NE(commands, std::string::npos);
  // Relies on OPTIONS standing before CONTROL COMMANDS in the page.
  const std::string optionsSection = page.substr(options, commands - options);
  // Ends at the next section heading; if there is none, the length becomes huge and substr() stops
  // at the end of the page.
  const std::string commandsSection =
      page.substr(commands, page.find(".SH ", commands + 1) - commands);
  SimOptions o;
  for (const auto& spec : simOptionTable(o)) {
    const std::string longName = roff("--" + std::string(spec.name));
    EXPECT_NE(optionsSection.find(longName), std::string::npos) << spec.name;
    // The short form has to stand directly before its long one, so an option described under
    // another one's letter is noticed.
    if (spec.shortName != 0) {
      EXPECT_NE(
          optionsSection.find(roff(std::string("-") + spec.shortName) + " \", \" " + longName),
          std::string::npos)
          << spec.name;
    }
  }
  std::istringstream summary(controlCommandSummary());
  std::string line;
  while (std::getline(summary, line)) {
    // Skips the indent of two columns and takes the word up to the next blank.
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_TRUE(commandsSection.find(name) != std::string::npos ||
                commandsSection.find(roff(name)) != std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace kl::sim
