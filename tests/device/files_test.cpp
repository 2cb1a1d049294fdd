#include "device/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/file_size_limit.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

using test::FileSizeLimit;
using test::TempDirTest;

constexpr const char* kName = "SETTINGS.TXT";

// ---- Reading -------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  // Puts what the case needs under kName in the working directory.
  std::function<void()> prepare;
  size_t limit;
  std::optional<std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
  return out << c.name;
}

class ReadingAFile : public TempDirTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadingAFile, GivesTheFirstBytesOfARegularFileAndNothingForAnythingElse) {
  const ReadCase& c = GetParam();
  c.prepare();
  EXPECT_EQ(readRegularFile(kName, c.limit), c.expected);
}

void write(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "could not write " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadingAFile,
    ::testing::Values(
        ReadCase{"a short file whole", [] { write(kName, "one line\r\n"); }, 64, "one line\r\n"},
        ReadCase{"an empty file as empty contents", [] { write(kName, ""); }, 64, ""},
        ReadCase{"a long file up to the limit", [] { write(kName, std::string(9000, 'x')); }, 4096,
                 std::string(4096, 'x')},
        ReadCase{"a file of exactly the limit", [] { write(kName, "abcd"); }, 4, "abcd"},
        ReadCase{"a link to a regular file is followed",
                 [] {
                   write("target", "through the link");
                   std::filesystem::create_symlink("target", kName);
                 },
                 64, "through the link"},
        ReadCase{"no file", [] {}, 64, std::nullopt},
        ReadCase{"a directory", [] { std::filesystem::create_directory(kName); }, 64, std::nullopt},
        // Opened, a pipe without a writer would block the reader.
        ReadCase{"a pipe", [] { ASSERT_EQ(::mkfifo(kName, 0600), 0); }, 64, std::nullopt},
        ReadCase{"a link to a device", [] { std::filesystem::create_symlink("/dev/zero", kName); },
                 64, std::nullopt},
        ReadCase{"a dangling link", [] { std::filesystem::create_symlink("nowhere", kName); }, 64,
                 std::nullopt}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

class Files : public TempDirTest {};

TEST_F(Files, AFileThatCannotBeReadGivesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file";
  writeFile(kName, "secret");
  ASSERT_EQ(::chmod(kName, 0), 0);
  EXPECT_EQ(readRegularFile(kName, 64), std::nullopt);
}

// ---- Replacing -----------------------------------------------------------------------------

TEST_F(Files, AReplacementCreatesAMissingFileWithExactlyTheBytes) {
  const std::string bytes{"\"A\"\r\n\0\x1a\xff", 8};
  EXPECT_TRUE(replaceFileContents(kName, bytes));
  EXPECT_EQ(readFile(kName), bytes);
  EXPECT_EQ(entries(), std::set<std::string>{kName}) << "no temporary file is left";
}

TEST_F(Files, AReplacementOfALongerFileLeavesNothingOfTheOld) {
  writeFile(kName, std::string(5000, '#'));
  EXPECT_TRUE(replaceFileContents(kName, "short"));
  EXPECT_EQ(readFile(kName), "short");
}

TEST_F(Files, AReplacementKeepsThePermissionsOfTheOldFile) {
  writeFile(kName, "old");
  ASSERT_EQ(::chmod(kName, 0604), 0);
  EXPECT_TRUE(replaceFileContents(kName, "new"));
  struct stat status {};
  ASSERT_EQ(::stat(kName, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  EXPECT_EQ(readFile(kName), "new");
}

TEST_F(Files, ATemporaryFileLeftByAnEarlierRunOfTheSameProcessIdIsTakenOver) {
  const std::string leftover = std::string(kName) + "." + std::to_string(::getpid()) + ".tmp";
  writeFile(leftover, "half written long ago");
  writeFile(kName, "old");
  EXPECT_TRUE(replaceFileContents(kName, "new"));
  EXPECT_EQ(readFile(kName), "new");
  EXPECT_EQ(entries(), std::set<std::string>{kName});
}

TEST_F(Files, AWriteThatFailsPartWayKeepsTheOldFileWholeAndLeavesNoTemporaryFile) {
  writeFile(kName, "old contents");
  {
    FileSizeLimit limit(4);
    ASSERT_TRUE(limit.active());
    EXPECT_FALSE(replaceFileContents(kName, "new contents, too long for the limit"));
  }
  EXPECT_EQ(readFile(kName), "old contents");
  EXPECT_EQ(entries(), std::set<std::string>{kName});
}

TEST_F(Files, ADirectoryUnderTheNameIsNotReplaced) {
  std::filesystem::create_directory(kName);
  writeFile(std::string(kName) + "/inside", "kept");
  EXPECT_FALSE(replaceFileContents(kName, "new"));
  EXPECT_TRUE(std::filesystem::is_directory(kName));
  EXPECT_EQ(readFile(std::string(kName) + "/inside"), "kept");
  EXPECT_EQ(entries(), std::set<std::string>{kName});
}

TEST_F(Files, AReadOnlyFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  writeFile(kName, "old");
  ASSERT_EQ(::chmod(kName, 0444), 0);
  EXPECT_FALSE(replaceFileContents(kName, "new"));
  EXPECT_EQ(readFile(kName), "old");
  EXPECT_EQ(entries(), std::set<std::string>{kName});
}

TEST_F(Files, AFileInADirectoryThatTakesNoNewFilesIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write in any directory";
  writeFile(kName, "old");
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  EXPECT_FALSE(replaceFileContents(kName, "new"));
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(readFile(kName), "old");
  EXPECT_EQ(entries(), std::set<std::string>{kName});
}

}  // namespace
}  // namespace kl
