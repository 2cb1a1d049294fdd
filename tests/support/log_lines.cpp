/*
 * Reads the file to its end even when a line is bad: that line is recorded as a failure and left
 * out, so the result can hold fewer values than lines.
 */
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace kl::test {

std::vector<JsonValue> logLinesOf(const std::filesystem::path& path) {
  std::vector<JsonValue> lines;
  std::ifstream log(path, std::ios::binary);
  for (std::string line; std::getline(log, line);) {
    std::string error;
    auto parsed = JsonReader::parse(line, &error);
    EXPECT_TRUE(parsed) << path.filename().string() << ": not a whole line: " << line << ": "
                        << error;
    if (parsed) lines.push_back(std::move(*parsed));
  }
  return lines;
}

}  // namespace kl::test
