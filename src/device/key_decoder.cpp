#include "device/key_decoder.h"

#include <array>
#include <cstdint>

#include "device/bytes.h"
#include "device/cp437.h"

namespace kl {

namespace {

constexpr char kEsc = 0x1B;
// A sequence that runs longer than this without ending is noise, not a key.
constexpr size_t kLongestSequence = 32;

// Scan codes of the PC keyboard for the keys terminals send as sequences.
enum Scan : uint8_t {
  kScanShiftTab = 15,
  kScanF1 = 59,
  kScanHome = 71,
  kScanUp = 72,
  kScanPageUp = 73,
  kScanLeft = 75,
  kScanRight = 77,
  kScanEnd = 79,
  kScanDown = 80,
  kScanPageDown = 81,
  kScanInsert = 82,
  kScanDelete = 83,
  kScanF11 = 133,
  kScanF12 = 134,
};

// Scan codes of the letters A..Z, for ALT+letter.
constexpr std::array<uint8_t, 26> kLetterScans = {30, 48, 46, 32, 18, 33, 34, 35, 23,
                                                  36, 37, 38, 50, 49, 24, 25, 16, 19,
                                                  31, 20, 22, 47, 17, 45, 21, 44};

std::string extended(uint8_t scan) {
  return std::string{'\0', static_cast<char>(scan)};
}

bool isLetter(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string altLetter(uint8_t c) {
  const int index = (c >= 'a') ? c - 'a' : c - 'A';
  return extended(kLetterScans[static_cast<size_t>(index)]);
}

KeyStep needMore() {
  return KeyStep{};
}
KeyStep drop(size_t consumed) {
  return KeyStep{consumed, {}};
}
KeyStep key(size_t consumed, std::string k) {
  return KeyStep{consumed, std::move(k)};
}

// Cursor and editing keys that many terminals send as ESC [ n ~ (with a modifier after ';').
std::string tildeKey(int number) {
  switch (number) {
    case 1:
    case 7:
      return extended(kScanHome);
    case 2:
      return extended(kScanInsert);
    case 3:
      return extended(kScanDelete);
    case 4:
    case 8:
      return extended(kScanEnd);
    case 5:
      return extended(kScanPageUp);
    case 6:
      return extended(kScanPageDown);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return extended(static_cast<uint8_t>(kScanF1 + number - 11));
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return extended(static_cast<uint8_t>(kScanF1 + 5 + number - 17));
    case 23:
      return extended(kScanF11);
    case 24:
      return extended(kScanF12);
    default:
      return {};
  }
}

// Keys that share a final byte between ESC [ and ESC O: arrows, HOME, END and F1..F4.
std::string commonFinalKey(uint8_t final) {
  switch (final) {
    case 'A':
      return extended(kScanUp);
    case 'B':
      return extended(kScanDown);
    case 'C':
      return extended(kScanRight);
    case 'D':
      return extended(kScanLeft);
    case 'H':
      return extended(kScanHome);
    case 'F':
      return extended(kScanEnd);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return extended(static_cast<uint8_t>(kScanF1 + final - 'P'));
    case 'a':  // rxvt sends the modified arrows with small letters
      return extended(kScanUp);
    case 'b':
      return extended(kScanDown);
    case 'c':
      return extended(kScanRight);
    case 'd':
      return extended(kScanLeft);
    default:
      return {};
  }
}

// The first number of a parameter list ("15;5" gives 15); -1 for a private list ("<0;3;4").
int firstParameter(std::string_view parameters) {
  if (!parameters.empty() && (parameters[0] < '0' || parameters[0] > ';')) return -1;
  int value = 0;
  bool any = false;
  for (char c : parameters) {
    if (c < '0' || c > '9') break;
    if (value < 1000) value = value * 10 + (c - '0');
    any = true;
  }
  return any ? value : 1;
}

std::string csiKey(std::string_view parameters, uint8_t final) {
  const int first = firstParameter(parameters);
  if (first < 0) return {};
  switch (final) {
    case '~':
    case '^':  // rxvt's CTRL, SHIFT and CTRL+SHIFT forms of the same keys
    case '$':
    case '@':
      return tildeKey(first);
    case 'Z':
      return extended(kScanShiftTab);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // A modified F1..F4 is ESC [ 1 ; m P; other numbers there are reports, not keys.
      return first == 1 ? commonFinalKey(final) : std::string{};
    default:
      return commonFinalKey(final);
  }
}

std::string ss3Key(uint8_t final) {
  if (final == 'M') return "\r";  // keypad ENTER
  if (final >= 'j' && final <= 'o') return std::string(1, "*+,-./"[final - 'j']);
  if (final >= 'p' && final <= 'y') return std::string(1, static_cast<char>('0' + final - 'p'));
  if (final == 'X') return "=";
  return commonFinalKey(final);
}

// One UTF-8 character: its code page 437 byte when it has one; invalid bytes are dropped one
// at a time, so a stray byte cannot swallow the key after it.
KeyStep utf8Step(std::string_view input, bool settled) {
  const uint8_t lead = byteAt(input, 0);
  size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return drop(1);
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= input.size()) return settled ? drop(input.size()) : needMore();
    const uint8_t c = byteAt(input, i);
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (i == 1) {
      // Overlong forms, surrogates and values beyond U+10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (c < low || c > high) return drop(i);
    value = (value << 6) | (c & 0x3F);
  }
  const std::optional<uint8_t> code = cp437::typedCode(value);
  if (!code) return drop(length);
  return key(length, std::string(1, static_cast<char>(*code)));
}

// ESC [ ...: parameter bytes, intermediate bytes, one final byte.
KeyStep csiStep(std::string_view input, bool settled) {
  if (input.size() < 3) return settled ? drop(input.size()) : needMore();
  if (byteAt(input, 2) == '[') {  // the Linux console's F1..F5: ESC [ [ A .. ESC [ [ E
    if (input.size() < 4) return settled ? drop(3) : needMore();
    const uint8_t c = byteAt(input, 3);
    if (c >= 'A' && c <= 'E') return key(4, extended(static_cast<uint8_t>(kScanF1 + c - 'A')));
    return (c >= 0x20 && c < 0x7F) ? drop(4) : drop(3);
  }
  size_t i = 2;
  size_t parametersEnd = 2;
  for (; i < input.size(); ++i) {
    const uint8_t c = byteAt(input, i);
    if (c >= 0x30 && c <= 0x3F) {
      if (parametersEnd == i) parametersEnd = i + 1;
      continue;
    }
    if (c == '$' || (c >= 0x40 && c <= 0x7E)) {
      return key(i + 1, csiKey(input.substr(2, parametersEnd - 2), c));
    }
    if (c >= 0x20 && c <= 0x2F) continue;
    // A control byte or a non-ASCII byte breaks the sequence off; it is decoded afresh.
    return drop(i);
  }
  if (i >= kLongestSequence) return drop(i);
  return settled ? drop(input.size()) : needMore();
}

// ESC O ...: an optional modifier, then one final byte.
KeyStep ss3Step(std::string_view input, bool settled) {
  if (input.size() < 3) return settled ? key(2, altLetter('O')) : needMore();
  size_t i = 2;
  while (i < input.size() && i < kLongestSequence &&
         ((byteAt(input, i) >= '0' && byteAt(input, i) <= '9') || byteAt(input, i) == ';')) {
    ++i;
  }
  if (i >= kLongestSequence) return drop(i);
  if (i == input.size()) return settled ? drop(i) : needMore();
  const uint8_t c = byteAt(input, i);
  if (c >= 0x40 && c <= 0x7E) return key(i + 1, ss3Key(c));
  // ALT+SHIFT+O followed at once by something that is not a sequence's end.
  if (i == 2) return key(2, altLetter('O'));
  return drop(i);
}

KeyStep escapeStep(std::string_view input, bool settled) {
  if (input.size() < 2) return settled ? key(1, "\x1b") : needMore();
  const uint8_t c = byteAt(input, 1);
  if (c == '[') return csiStep(input, settled);
  if (c == 'O') return ss3Step(input, settled);
  if (c == kEsc) {
    // ESC ESC [ ... is a sequence sent with ALT held: it counts as the plain key.
    if (input.size() < 3) return settled ? key(1, "\x1b") : needMore();
    const uint8_t third = byteAt(input, 2);
    if (third != '[' && third != 'O') return key(1, "\x1b");
    KeyStep inner = escapeStep(input.substr(1), settled);
    if (inner.consumed == 0) return inner;
    return key(inner.consumed + 1, std::move(inner.key));
  }
  if (isLetter(c)) return key(2, altLetter(c));
  if (c >= 0x80) {  // ALT with a non-ASCII character: nothing the terminal acts on
    KeyStep character = utf8Step(input.substr(1), settled);
    if (character.consumed == 0) return character;
    return drop(character.consumed + 1);
  }
  return drop(2);  // ALT with a digit, a sign or a control key
}

}  // namespace

KeyStep decodeKeyStep(std::string_view input, bool settled) {
  if (input.empty()) return needMore();
  const uint8_t c = byteAt(input, 0);
  if (c == kEsc) return escapeStep(input, settled);
  if (c == 0x7F || c == 0x08) return key(1, "\b");
  if (c == '\r' || c == '\n') return key(1, "\r");
  if (c == 0) return drop(1);  // a lone 0 would read as the start of an extended key
  if (c < 0x80) return key(1, std::string(1, static_cast<char>(c)));
  return utf8Step(input, settled);
}

bool KeyDecoder::settled(double nowSeconds) const {
  // A clock that went far back has passed midnight: that is time enough. A reading a little
  // behind the arrival (a coarser clock) is not.
  return nowSeconds < lastArrival_ - 1.0 || nowSeconds - lastArrival_ >= kEscapeWaitSeconds - 1e-9;
}

void KeyDecoder::feed(std::string_view bytes, double nowSeconds) {
  if (bytes.empty()) return;
  // What was held has waited long enough: new bytes cannot belong to it.
  if (!buffer_.empty() && settled(nowSeconds)) {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      KeyStep step = decodeKeyStep(rest, true);
      if (!step.key.empty()) decided_.push_back(std::move(step.key));
      rest.remove_prefix(step.consumed);
    }
    buffer_.clear();
  }
  buffer_.append(bytes);
  lastArrival_ = nowSeconds;
}

std::string KeyDecoder::next(double nowSeconds) {
  if (!decided_.empty()) {
    std::string front = std::move(decided_.front());
    decided_.pop_front();
    return front;
  }
  const bool isSettled = settled(nowSeconds);
  size_t offset = 0;
  std::string result;
  while (offset < buffer_.size()) {
    KeyStep step = decodeKeyStep(std::string_view(buffer_).substr(offset), isSettled);
    if (step.consumed == 0) break;
    offset += step.consumed;
    if (!step.key.empty()) {
      result = std::move(step.key);
      break;
    }
  }
  buffer_.erase(0, offset);
  return result;
}

bool KeyDecoder::ready(double nowSeconds) const {
  if (!decided_.empty()) return true;
  const bool isSettled = settled(nowSeconds);
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const KeyStep step = decodeKeyStep(rest, isSettled);
    if (step.consumed == 0) return false;
    if (!step.key.empty()) return true;
    rest.remove_prefix(step.consumed);
  }
  return false;
}

std::optional<double> KeyDecoder::deadline() const {
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const KeyStep step = decodeKeyStep(rest, false);
    if (step.consumed == 0) return lastArrival_ + kEscapeWaitSeconds;
    rest.remove_prefix(step.consumed);
  }
  return std::nullopt;
}

}  // namespace kl
