#include "device/key_decoder.h"

#include <array>
#include <cstdint>

#include "device/bytes.h"
#include "device/cp437.h"
#include "device/key_codes.h"

namespace kl {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
// A sequence that runs longer than this without ending is noise, not a key.
constexpr size_t kLongestSequence = 32;

bool isLetter(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string altLetter(uint8_t c) {
  return extendedKey(scan::altLetter(static_cast<char>(c)));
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
// `consumed` bytes of a terminal string that has not ended yet; none consumed waits for more.
KeyStep stringGoesOn(size_t consumed) {
  return KeyStep{consumed, {}, consumed > 0};
}

// The second byte of the strings a terminal sends up to BEL or ST (ESC and a backslash): OSC, DCS,
// SOS, PM, APC (colour and clipboard replies, terminal identification, status reports).
bool startsTerminalString(uint8_t c) {
  return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_';
}

// The body of a terminal string from `from` on: everything up to and including its BEL or ST is
// dropped. Another sequence breaks the string off; what came so far of it is dropped.
KeyStep stringBody(std::string_view input, size_t from, bool settled) {
  for (size_t i = from; i < input.size(); ++i) {
    const char c = input[i];
    if (c == kBel) return drop(i + 1);
    if (c != kEsc) continue;
    if (i + 1 == input.size()) return settled ? drop(input.size()) : stringGoesOn(i);
    if (input[i + 1] == '\\') return drop(i + 2);
    return drop(i);
  }
  return settled ? drop(input.size()) : stringGoesOn(input.size());
}

// Cursor and editing keys that many terminals send as ESC [ n ~ (with a modifier after ';').
std::string tildeKey(int number) {
  switch (number) {
    case 1:
    case 7:
      return extendedKey(scan::kHome);
    case 2:
      return extendedKey(scan::kInsert);
    case 3:
      return extendedKey(scan::kDelete);
    case 4:
    case 8:
      return extendedKey(scan::kEnd);
    case 5:
      return extendedKey(scan::kPageUp);
    case 6:
      return extendedKey(scan::kPageDown);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return extendedKey(static_cast<uint8_t>(scan::kF1 + number - 11));
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return extendedKey(static_cast<uint8_t>(scan::kF1 + 5 + number - 17));
    case 23:
      return extendedKey(scan::kF11);
    case 24:
      return extendedKey(scan::kF12);
    default:
      return {};
  }
}

// Keys that share a final byte between ESC [ and ESC O: arrows, HOME, END and F1..F4.
std::string commonFinalKey(uint8_t final) {
  switch (final) {
    case 'A':
      return extendedKey(scan::kUp);
    case 'B':
      return extendedKey(scan::kDown);
    case 'C':
      return extendedKey(scan::kRight);
    case 'D':
      return extendedKey(scan::kLeft);
    case 'H':
      return extendedKey(scan::kHome);
    case 'F':
      return extendedKey(scan::kEnd);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return extendedKey(static_cast<uint8_t>(scan::kF1 + final - 'P'));
    case 'a':  // rxvt sends the modified arrows with small letters
      return extendedKey(scan::kUp);
    case 'b':
      return extendedKey(scan::kDown);
    case 'c':
      return extendedKey(scan::kRight);
    case 'd':
      return extendedKey(scan::kLeft);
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
      return extendedKey(scan::kShiftTab);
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
    if (c >= 'A' && c <= 'E') return key(4, extendedKey(static_cast<uint8_t>(scan::kF1 + c - 'A')));
    return (c >= 0x20 && c < 0x7F) ? drop(4) : drop(3);
  }
  size_t i = 2;
  size_t parametersEnd = 2;
  for (; i < input.size() && i < kLongestSequence; ++i) {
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
  // A runaway sequence is noise, dropped with what follows it at once as a terminal string is:
  // cut at the same byte however the reads divide it, so that none of its tail is typed.
  if (i >= kLongestSequence) return stringGoesOn(i);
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

// ESC and a string's second byte. Alone, ESC P and ESC X are ALT+P and ALT+X (the others are
// ALT with a sign); followed at once by more, a string.
KeyStep terminalStringStep(std::string_view input, bool settled) {
  const uint8_t c = byteAt(input, 1);
  const bool altKey = isLetter(c);
  KeyStep alone = altKey ? key(2, altLetter(c)) : drop(2);
  if (input.size() < 3) return settled ? alone : needMore();
  if (input[2] == kEsc) {
    // The key followed at once by another sequence, unless that is the string's own end.
    if (input.size() < 4) return settled ? alone : needMore();
    return input[3] == '\\' ? drop(4) : alone;
  }
  return stringBody(input, 2, settled);
}

// ESC [ M and three bytes: an X10 mouse report of the button and the position, each byte 32 more
// than its value (two bytes of UTF-8 where the terminal's extended mode needs them).
KeyStep x10MouseStep(std::string_view input, bool settled) {
  size_t i = 3;
  for (int field = 0; field < 3; ++field) {
    if (i >= input.size()) return settled ? drop(input.size()) : needMore();
    const uint8_t c = byteAt(input, i);
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= input.size()) return settled ? drop(input.size()) : needMore();
      if ((byteAt(input, i + 1) & 0xC0) == 0x80) ++i;
    }
    ++i;
  }
  return drop(i);
}

KeyStep escapeStep(std::string_view input, bool settled) {
  if (input.size() < 2) return settled ? key(1, "\x1b") : needMore();
  const uint8_t c = byteAt(input, 1);
  if (c == '[') {
    if (input.size() >= 3 && byteAt(input, 2) == 'M') return x10MouseStep(input, settled);
    return csiStep(input, settled);
  }
  if (c == 'O') return ss3Step(input, settled);
  if (startsTerminalString(c)) return terminalStringStep(input, settled);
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

KeyStep decodeStringRest(std::string_view input, bool settled) {
  if (input.empty()) return needMore();
  // Another sequence right at the start breaks the string off: it is decoded as itself.
  if (input[0] == kEsc && input.size() >= 2 && input[1] != '\\') {
    return decodeKeyStep(input, settled);
  }
  return stringBody(input, 0, settled);
}

KeyStep KeyDecoder::step(std::string_view input, bool settled, bool& inString) {
  KeyStep next = inString ? decodeStringRest(input, settled) : decodeKeyStep(input, settled);
  if (next.consumed > 0) inString = next.stringGoesOn;
  return next;
}

bool KeyDecoder::settled(double nowSeconds) const {
  // A clock that went far back has passed midnight: that is time enough. A reading a little
  // behind the arrival (a coarser clock) is not.
  return nowSeconds < lastArrival_ - 1.0 || nowSeconds - lastArrival_ >= kEscapeWaitSeconds - 1e-9;
}

void KeyDecoder::feed(std::string_view bytes, double nowSeconds) {
  if (bytes.empty()) return;
  // What was held has waited long enough: new bytes cannot belong to it, nor to a string that
  // was going on.
  if ((!buffer_.empty() || inString_) && settled(nowSeconds)) {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      KeyStep next = step(rest, true, inString_);
      if (!next.key.empty()) decided_.push_back(std::move(next.key));
      rest.remove_prefix(next.consumed);
    }
    buffer_.clear();
    inString_ = false;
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
    KeyStep next = step(std::string_view(buffer_).substr(offset), isSettled, inString_);
    if (next.consumed == 0) break;
    offset += next.consumed;
    if (!next.key.empty()) {
      result = std::move(next.key);
      break;
    }
  }
  buffer_.erase(0, offset);
  if (buffer_.empty() && isSettled) inString_ = false;
  return result;
}

bool KeyDecoder::ready(double nowSeconds) const {
  if (!decided_.empty()) return true;
  const bool isSettled = settled(nowSeconds);
  bool inString = inString_;
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const KeyStep next = step(rest, isSettled, inString);
    if (next.consumed == 0) return false;
    if (!next.key.empty()) return true;
    rest.remove_prefix(next.consumed);
  }
  return false;
}

std::optional<double> KeyDecoder::deadline() const {
  bool inString = inString_;
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const KeyStep next = step(rest, false, inString);
    if (next.consumed == 0) return lastArrival_ + kEscapeWaitSeconds;
    rest.remove_prefix(next.consumed);
  }
  return std::nullopt;
}

}  // namespace kl
