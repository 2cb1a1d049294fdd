// Turns the bytes a terminal sends for key presses into the PC key codes the terminal works
// with: one byte, or 0 followed by a PC scan code. Pure: bytes and clock readings go in, keys
// come out, so every terminal's sequences can be checked without one.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// How long a lone ESC waits for the rest of a sequence before it counts as the ESC key.
inline constexpr double kEscapeWaitSeconds = 0.025;

// One decoding step over the start of `input`: `consumed` bytes make up `key` (empty when those
// bytes mean nothing here and are dropped); `consumed` 0 means the bytes so far start a sequence
// that more input must complete. With `settled` (nothing more followed in time) an incomplete
// sequence is decided as it stands. Strings the terminal sends (OSC, DCS, SOS, PM, APC up to
// BEL or ST) and mouse and focus reports are dropped whole, never typed.
struct KeyStep {
  size_t consumed = 0;
  std::string key;
  // The bytes consumed are a terminal string that has not ended yet: what follows at once is
  // more of it, for decodeStringRest.
  bool stringGoesOn = false;
};
KeyStep decodeKeyStep(std::string_view input, bool settled);
// One step inside a terminal string whose start has been dropped: the rest of it up to and
// including its end, or what of it there is so far.
KeyStep decodeStringRest(std::string_view input, bool settled);

class KeyDecoder {
 public:
  // Bytes read from the terminal at clock reading `nowSeconds`.
  void feed(std::string_view bytes, double nowSeconds);
  // The next key, or empty when none is complete; drops bytes that make no key.
  std::string next(double nowSeconds);
  // Whether next(nowSeconds) would return a key.
  bool ready(double nowSeconds) const;
  // When the incomplete sequence held now (a lone ESC) is decided if no byte follows.
  std::optional<double> deadline() const;
  // Bytes and keys held but not yet handed out.
  size_t pending() const { return buffer_.size() + decided_.size(); }

 private:
  bool settled(double nowSeconds) const;
  // One step at `input`, inside a terminal string or not; `inString` follows the step.
  static KeyStep step(std::string_view input, bool settled, bool& inString);

  std::string buffer_;               // bytes not yet decoded
  std::deque<std::string> decided_;  // keys decided when later bytes came too late to join them
  double lastArrival_ = 0;
  bool inString_ = false;  // a terminal string is going on; its start has been dropped
};

}  // namespace kl
