/*
 * Turns link bytes, times and status codes into text for a person to read. Each function builds
 * and returns its own string and keeps no state between calls.
 */
#include "sim/trace.h"

#include <cstdio>

#include "link/codec.h"

namespace kl::sim {

std::string hexBytes(std::string_view bytes) {
  std::string out;
  char hex[4];
  for (unsigned char c : bytes) {
    // c is unsigned, so a byte such as 0xFF prints as two digits instead of a sign-extended value.
    std::snprintf(hex, sizeof hex, "%02X", c);
    if (!out.empty()) out += ' ';
    out += hex;
  }
  return out;
}

std::string safeText(std::string_view bytes) {
  std::string out = "\"";
  char hex[8];
  for (unsigned char c : bytes) {
    if (c == kStx) {
      out += "<STX>";
    } else if (c == kEtx) {
      out += "<ETX>";
    } else if (c == '"' || c == '\\') {
      // The backslash is escaped too, so text that spells out \x41 cannot be mistaken for an
      // escaped byte.
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string traceLine(double seconds, std::string_view who, std::string_view what) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%10.3f  ", seconds);
  std::string line = stamp;
  line += who;
  // "T>U" gets two spaces and "klsim" none; the test keeps 5 - size from wrapping for longer
  // names.
  line.append(who.size() < 5 ? 5 - who.size() : 0, ' ');
  line += "  ";
  line += what;
  return line;
}

std::string statusCodeName(unsigned code) {
  if (code == kStatusLinkFault) return "fault or broadcast end";
  // Outside broadcast mode, and with no TO address the address byte could name.
  const std::string shown =
      code <= 0xFF ? statusTextFor(static_cast<uint8_t>(code), 0, false, -1) : std::string{};
  return shown.empty() ? "unknown status code" : shown;
}

}  // namespace kl::sim
