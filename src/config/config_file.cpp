// Not built yet: the entry does nothing until its operations land.
#include "config/config_file.h"

#include "core/main_loop.h"

namespace kl {

void loadConfiguration(TerminalState& ts) {
  ts.key.clear();
}

void saveConfiguration(TerminalState& ts) {
  ts.key.clear();
}

void openConfiguredPort(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl

namespace kl {
std::vector<std::string> readConfigItems(std::string_view, size_t, bool& readFailed) {
  readFailed = true;
  return {};
}
std::string formatConfigLine(const TerminalState&) {
  return {};
}
}  // namespace kl
