// Any bytes as the lines of a session log: the reader must refuse what is no log line without
// crashing, and an event it reads must be logged again as a line that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "record/json_lines.h"
#include "record/log_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kl;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  LogReading reading;
  const WallTime time{1709251200000, 3600};
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view text = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string why;
    const std::optional<LogLine> line = readLogLine(reading, text, why);
    if (!line) {
      if (why.empty()) fuzz::fail("a refused line without a reason");
      continue;
    }
    if (!line->event) continue;
    const std::string written =
        eventLine(*line->event, time, line->session ? line->session->version : "");
    LogReading again = reading;
    const std::optional<LogLine> reread =
        readLogLine(again, std::string_view{written}.substr(0, written.size() - 1), why);
    if (!reread || !reread->event) fuzz::fail("a logged event does not read back");
    const std::string rewritten =
        eventLine(*reread->event, time, reread->session ? reread->session->version : "");
    if (rewritten != written) fuzz::fail("an event read back is logged differently");
  }
  return 0;
}
