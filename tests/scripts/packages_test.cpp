// The Debian packages the test command installs and the ones the README tells a user to install
// are the same list, so that neither drifts when a package is added.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/scratch_directory.h"

namespace {

// The words between `open` and the first `close` after it, with shell comments left out.
std::set<std::string> wordsBetween(const std::string& text, const std::string& open,
                                   const std::string& close) {
  std::set<std::string> words;
  const size_t start = text.find(open);
  if (start == std::string::npos) return words;
  const size_t end = text.find(close, start + open.size());
  std::istringstream lines(text.substr(start + open.size(), end - start - open.size()));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string word; in >> word;) {
      if (word != "\\") words.insert(word);
    }
  }
  return words;
}

TEST(TestCommandPackages, TheReadmeNamesEveryPackageTheTestCommandInstallsAndNoOther) {
  const std::string script = kl::test::readWholeFile(KL_SOURCE_DIR "/scripts/test");
  const std::string readme = kl::test::readWholeFile(KL_SOURCE_DIR "/README.md");
  const std::set<std::string> installed = wordsBetween(script, "\npackages=(", "\n)");
  const std::set<std::string> named =
      wordsBetween(readme, "apt-get install --no-install-recommends", "```");
  ASSERT_FALSE(installed.empty()) << "no package list in scripts/test";
  EXPECT_EQ(named, installed);
  // The ones a fresh machine lacks for the checks beyond the build.
  for (const char* package : {"clang-format", "clang-tidy", "dpkg-dev", "shellcheck"}) {
    EXPECT_EQ(installed.count(package), 1u) << package;
  }
}

}  // namespace
