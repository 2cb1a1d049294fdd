/*
 * Checks the mapping between code page 437 bytes and Unicode in both directions, and the plain
 * ASCII substitutes for those bytes. Printable codes are compared with the system's iconv, while
 * symbols that stand in place of control codes are compared with literals. Two tests skip
 * themselves when the host lacks the converter or the locale they need.
 */
#include "device/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cwchar>
#include <set>
#include <string>

namespace kl::cp437 {
namespace {

// The system converter's view of one byte of code page 437, in UTF-8; empty when it has none.
std::string converterUtf8(uint8_t code) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  // iconv_open reports failure as -1 cast to the descriptor type, not as null.
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  char in[1] = {static_cast<char>(code)};
  char out[8] = {};
  char* inPtr = in;
  char* outPtr = out;
  size_t inLeft = 1;
  size_t outLeft = sizeof out;
  const size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  // Closed before the result is looked at, so the descriptor is released on failure too.
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) return {};
  // iconv advances outPtr past what it wrote, so the distance from `out` is the length.
  return std::string(out, outPtr);
}

// Handles one to three bytes, enough for code points up to 0xFFFF. Other lengths, zero included,
// give a value that is no code point. For "é", the bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
char32_t decodeUtf8(const std::string& bytes) {
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(bytes[i])); };
  if (bytes.size() == 1) return b(0);
  if (bytes.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (bytes.size() == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return 0xFFFFFFFF;
}

TEST(Cp437Glyphs, ControlCodesShowAsThePcSymbols) {
  const struct {
    uint8_t code;
    const char* utf8;
  } cases[] = {
      {0x01, "☺"}, {0x02, "☻"}, {0x03, "♥"}, {0x07, "•"}, {0x0A, "◙"}, {0x0D, "♪"},
      {0x14, "¶"}, {0x15, "§"}, {0x1B, "←"}, {0x1F, "▼"}, {0x7F, "⌂"},
  };
  for (const auto& c : cases) EXPECT_EQ(glyphUtf8(c.code), c.utf8) << int(c.code);
}

TEST(Cp437Glyphs, PrintableCodesAgreeWithTheStandardMapping) {
  if (converterUtf8(0x80).empty()) GTEST_SKIP() << "no code page 437 converter on this host";
  for (int code = 0x20; code <= 0xFF; ++code) {
    // 0x7F is shown as a symbol instead of the control character, and the test above checks it.
    if (code == 0x7F) continue;
    EXPECT_EQ(glyphUtf8(static_cast<uint8_t>(code)), converterUtf8(static_cast<uint8_t>(code)))
        << "code " << code;
  }
  EXPECT_EQ(glyphUtf8(0xDB), "█");
  EXPECT_EQ(glyphUtf8(0xC9), "╔");
  EXPECT_EQ(glyphUtf8(0x82), "é");
}

TEST(Cp437Glyphs, NoCodeReachesTheTerminalAsAControlCharacter) {
  for (int code = 0; code <= 0xFF; ++code) {
    const char32_t g = glyph(static_cast<uint8_t>(code));
    EXPECT_GE(g, 0x20u) << code;
    // 0x7F to 0x9F are DEL and the second block of control characters, which a terminal may act
    // upon.
    EXPECT_FALSE(g >= 0x7F && g <= 0x9F) << code;
    const std::string utf8 = glyphUtf8(static_cast<uint8_t>(code));
    EXPECT_EQ(decodeUtf8(utf8), g) << code;
    for (char byte : utf8) {
      const auto b = static_cast<uint8_t>(byte);
      EXPECT_FALSE(b < 0x20 || b == 0x7F) << code;
    }
  }
}

TEST(Cp437Glyphs, EveryGlyphIsOneCellWideAndDistinct) {
  // Copied into a string because a later setlocale call may overwrite the returned text. wcwidth
  // depends on this locale, which is put back at the end.
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  std::set<char32_t> seen;
  // Starts at 1 because code 0 is shown as a blank, like 0x20, and would count as a repeat.
  for (int code = 1; code <= 0xFF; ++code) {
    const char32_t g = glyph(static_cast<uint8_t>(code));
    EXPECT_EQ(wcwidth(static_cast<wchar_t>(g)), 1) << code;
    EXPECT_TRUE(seen.insert(g).second) << "code " << code << " repeats a glyph";
  }
  std::setlocale(LC_CTYPE, previous.c_str());
  EXPECT_EQ(glyph(0), U' ');
}

TEST(Cp437Typing, EveryGlyphFromBlankUpTypesItsOwnCode) {
  for (int code = 0x20; code <= 0xFF; ++code) {
    EXPECT_EQ(typedCode(glyph(static_cast<uint8_t>(code))), code) << code;
  }
  EXPECT_EQ(typedCode(U'é'), 130);
  EXPECT_EQ(typedCode(U'£'), 0x9C);
}

// Typing is narrower than display: '←' is the glyph of 0x1B, yet typing it gives no code, so no
// control code can be entered by its symbol.
TEST(Cp437Typing, SymbolsOfControlCodesAndForeignCharactersTypeNothing) {
  for (char32_t c : {U'☺', U'←', U'¶', U'♫', U'\x1b', U'\x07', U'中', U'€', U'\x85', U'\0'}) {
    EXPECT_FALSE(typedCode(c).has_value()) << static_cast<uint32_t>(c);
  }
}

// Code page 437 has 'ß' at 0xE1, and the Greek beta is accepted for it.
TEST(Cp437Typing, CommonLookAlikesTypeTheCodeTheyResemble) {
  EXPECT_EQ(typedCode(U'β'), 0xE1);
  EXPECT_EQ(typedCode(U'μ'), 0xE6);
  EXPECT_EQ(typedCode(U'Ω'), 0xEA);
}

// Accented letters lose their accent, box-drawing codes become '+', '=', '-' or '|', and a code
// without a close likeness must still give something from 0x20 to 0x7E.
TEST(Cp437StandIns, PrintableAsciiStandsForItselfAndEverythingElseIsPrintable) {
  for (int code = 0; code <= 0xFF; ++code) {
    const char s = asciiStandIn(static_cast<uint8_t>(code));
    EXPECT_TRUE(s >= 0x20 && s < 0x7F) << code;
    if (code >= 0x20 && code < 0x7F) {
      EXPECT_EQ(s, code);
    }
  }
  const struct {
    uint8_t code;
    char standIn;
  } cases[] = {{0x80, 'C'}, {0x82, 'e'}, {0xC9, '+'}, {0xCD, '='}, {0xC4, '-'},
               {0xB3, '|'}, {0xDB, '#'}, {0x1B, '<'}, {0x18, '^'}, {0xFF, ' '}};
  for (const auto& c : cases) EXPECT_EQ(asciiStandIn(c.code), c.standIn) << int(c.code);
}

}  // namespace
}  // namespace kl::cp437
