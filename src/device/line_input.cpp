// Not built yet.
#include "device/line_input.h"

namespace kl {

std::string inputLine(Console& console, DeviceServices&, std::string_view prompt, bool) {
  printText(console, prompt);
  return {};
}

double numericValue(std::string_view) {
  return 0;
}

int lowNibbleOfNearest(double) {
  return 0;
}

}  // namespace kl
