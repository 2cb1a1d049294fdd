// Names for the cases of parameterised tests, made of letters and digits only, so that test
// listings and ctest show what each case is about.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace kl::test {

// The text spelled out: letters and digits as they are, a blank as "Blank", "-" as "Minus", "+"
// as "Plus", "." as "Point", "," as "Comma", CR as "Cr", LF as "Lf", any other byte as "X" and
// its two hex digits; the empty text as "Empty".
inline std::string spelledOut(std::string_view text) {
  if (text.empty()) return "Empty";
  std::string name;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
        (byte >= 'A' && byte <= 'Z')) {
      name += c;
    } else if (c == ' ') {
      name += "Blank";
    } else if (c == '-') {
      name += "Minus";
    } else if (c == '+') {
      name += "Plus";
    } else if (c == '.') {
      name += "Point";
    } else if (c == ',') {
      name += "Comma";
    } else if (c == '\r') {
      name += "Cr";
    } else if (c == '\n') {
      name += "Lf";
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "X%02X", byte);
      name += hex;
    }
  }
  return name;
}

// A number spelled out the same way: -2.5 is "Minus2Point5".
inline std::string spelledOut(double value) {
  std::ostringstream text;
  text.precision(15);
  text << value;
  return spelledOut(text.str());
}

}  // namespace kl::test
