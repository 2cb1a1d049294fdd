// The start of every test that runs the built kltest against a unit on a pseudo-terminal: the
// program is there, a scratch folder and the unit are ready, the unit's links stand in the folder
// and the configuration files are written. `Base` is ::testing::Test or a TestWithParam.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/pty_terminal.h"
#include "support/pty_unit.h"
#include "support/scratch_directory.h"

namespace kl::test {

template <class Base = ::testing::Test>
class PtyUnitTest : public Base {
 protected:
  // `links`: where the unit's links go, relative to the folder (folders are made as needed);
  // `files`: names relative to the folder and their contents.
  explicit PtyUnitTest(std::vector<std::filesystem::path> links,
                       std::vector<std::pair<std::string, std::string>> files = {})
      : links_(std::move(links)), files_(std::move(files)) {}

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(PtyTerminal::kltestPath())) << PtyTerminal::kltestPath();
    ASSERT_TRUE(dir_.made());
    ASSERT_TRUE(unit_.ready()) << unit_.error();
    for (const std::filesystem::path& link : links_) {
      const std::filesystem::path at = dir_ / link.string();
      std::filesystem::create_directories(at.parent_path());
      ASSERT_TRUE(unit_.addLink(at)) << at;
    }
    for (const auto& [name, bytes] : files_) ASSERT_TRUE(dir_.write(name, bytes)) << name;
  }

  ScratchDirectory dir_;
  PtyUnit unit_;

 private:
  std::vector<std::filesystem::path> links_;
  std::vector<std::pair<std::string, std::string>> files_;
};

}  // namespace kl::test
