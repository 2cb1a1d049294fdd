/*
 * Reads files back through LineFile and checks the lines, the mark that says whether a line had
 * its end, and the error number. linesOf does the reading for every test: it opens a path and
 * collects until next returns false.
 */
#include "device/line_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/scratch_directory.h"

namespace kl {
namespace {

struct ReadLine {
  std::string text;
  bool ended = false;
  bool operator==(const ReadLine&) const = default;
};

void PrintTo(const ReadLine& line, std::ostream* out) {
  *out << ::testing::PrintToString(line.text) << (line.ended ? "" : " (no line end)");
}

// A failed open and an empty file both give an empty vector; only error tells them apart, so
// callers set it to 0 first.
std::vector<ReadLine> linesOf(const std::string& path, int& error) {
  LineFile file;
  std::vector<ReadLine> lines;
  if (!file.open(path, error)) return lines;
  std::string text;
  bool ended = false;
  while (file.next(text, ended, error)) lines.push_back({text, ended});
  return lines;
}

class LineFileTest : public test::TempDirTest {};

struct LinesCase {
  std::string contents;
  std::vector<ReadLine> lines;
};

TEST_F(LineFileTest, GivesEveryLineAndSaysWhetherTheLastWasCutShort) {
  // Both copies must come back whole, so this case needs kLongestLine to be at least 100000.
  const std::string longLine(100000, 'x');
  const LinesCase cases[] = {
      {"", {}},
      {"one\n", {{"one", true}}},
      {"one\ntwo\n", {{"one", true}, {"two", true}}},
      {"one\ntwo", {{"one", true}, {"two", false}}},
      {"\n\n", {{"", true}, {"", true}}},
      {"crlf\r\n", {{"crlf\r", true}}},
      {longLine + "\n" + longLine, {{longLine, true}, {longLine, false}}},
  };
  for (const LinesCase& c : cases) {
    writeFile("lines.txt", c.contents);
    int error = 0;
    EXPECT_EQ(linesOf("lines.txt", error), c.lines) << c.contents.substr(0, 20);
    EXPECT_EQ(error, 0);
  }
}

// The text comes in pieces: two of kLongestLine characters, then the 5 left over.
TEST_F(LineFileTest, ALineWithoutEndIsNeverHeldWhole) {
  writeFile("long.txt", std::string(LineFile::kLongestLine * 2 + 5, 'y'));
  int error = 0;
  const std::vector<ReadLine> lines = linesOf("long.txt", error);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text.size(), LineFile::kLongestLine);
  EXPECT_EQ(lines[2], (ReadLine{"yyyyy", false}));
}

TEST_F(LineFileTest, WhatCannotBeReadSaysWhy) {
  int error = 0;
  EXPECT_TRUE(linesOf("missing.txt", error).empty());
  EXPECT_EQ(error, ENOENT);
  ASSERT_EQ(::mkdir("folder", 0755), 0);
  // Cleared so that the ENOENT from above cannot stay behind.
  error = 0;
  EXPECT_TRUE(linesOf("folder", error).empty());
  EXPECT_EQ(error, EISDIR);
}

// A blocking open for reading would hang here until a writer came.
TEST_F(LineFileTest, AFifoWithoutWriterEndsAtOnceInsteadOfWaiting) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  int error = 0;
  EXPECT_TRUE(linesOf("pipe", error).empty());
  EXPECT_EQ(error, 0);
}

}  // namespace
}  // namespace kl
