// A session log read back line by line with the strict JSON reader: a line that is not whole JSON
// fails the test that reads it.
#pragma once

#include <filesystem>
#include <vector>

#include "record/json_reader.h"

namespace kl::test {

std::vector<JsonValue> logLinesOf(const std::filesystem::path& path);

}  // namespace kl::test
