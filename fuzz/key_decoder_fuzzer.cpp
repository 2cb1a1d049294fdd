// Any bytes from the terminal, in bursts at any pace, through the key decoder: every key it hands
// out has the PC form (one byte, or 0 and a scan code), it hands out exactly the keys that
// decoding the whole stream at once gives (so how the bytes were cut up and how often the
// program asked changes nothing), ready() tells the truth about next(), and once the escape wait
// is over nothing stays held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/key_decoder.h"
#include "fuzz_input.h"

namespace {

using kl::fuzz::fail;
using kl::fuzz::Input;

using kl::decodeKeyStep;
using kl::decodeStringRest;
using kl::kEscapeWaitSeconds;
using kl::KeyDecoder;
using kl::KeyStep;

bool pcKey(const std::string& key) {
  return (key.size() == 1 && key[0] != '\0') || (key.size() == 2 && key[0] == '\0');
}

// One decoding step, checked: a step never takes more than it was given, and a settled one
// always decides. Inside a terminal string whose start was dropped, the step reads its rest.
KeyStep checkedStep(std::string_view input, bool settled, bool& inString) {
  KeyStep step = inString ? decodeStringRest(input, settled) : decodeKeyStep(input, settled);
  if (step.consumed > input.size()) fail("a step consumed more than its input");
  if (step.consumed == 0 && !step.key.empty()) fail("a key from no bytes");
  if (step.consumed == 0 && settled && !input.empty()) fail("a settled step left bytes undecided");
  if (step.stringGoesOn && !step.key.empty()) fail("a key inside a terminal string");
  if (!step.key.empty() && !pcKey(step.key)) fail("a key outside the PC forms");
  if (step.consumed > 0) inString = step.stringGoesOn;
  return step;
}

// The keys of bytes that arrived close enough together to belong to each other: decoded as they
// stand while more may follow, and what is left decided once the line has gone quiet. Nothing
// carries over from the burst before: a quiet line ends any sequence or string.
void decodeBurst(std::string_view burst, std::vector<std::string>& keys) {
  bool inString = false;
  while (!burst.empty()) {
    const KeyStep step = checkedStep(burst, false, inString);
    if (step.consumed == 0) break;
    if (!step.key.empty()) keys.push_back(step.key);
    burst.remove_prefix(step.consumed);
  }
  while (!burst.empty()) {
    const KeyStep step = checkedStep(burst, true, inString);
    if (!step.key.empty()) keys.push_back(step.key);
    burst.remove_prefix(step.consumed);
  }
}

}  // namespace

// The input is chunks: a pace byte, a length byte, then that many bytes from the terminal. The
// pace byte's low bit makes the chunk come a short or a long while after the last one; bits 1..3
// say how many keys the program asks for after it, and bit 4 whether it asks only once the
// escape wait is over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  KeyDecoder decoder;
  std::vector<std::string> expected;
  std::vector<std::string> handedOut;
  std::string burst;  // bytes since the line was last quiet long enough
  size_t fed = 0;
  double lastArrival = 1000.0;
  double now = lastArrival;

  const auto ask = [&](double at) {
    now = at;
    const bool ready = decoder.ready(now);
    std::string key = decoder.next(now);
    if (ready != !key.empty()) fail("ready() and next() disagree");
    if (!key.empty()) {
      handedOut.push_back(std::move(key));
      return true;
    }
    // Nothing more now: all that is held is a sequence still waiting for its rest.
    if (decoder.pending() > 0) {
      const std::optional<double> deadline = decoder.deadline();
      if (!deadline) fail("bytes held without a deadline");
      if (*deadline <= now) fail("bytes held past their deadline");
    }
    return false;
  };

  while (!in.empty()) {
    const uint8_t pace = in.byte();
    const std::string chunk = in.bytes(in.byte());
    const double gap = (pace & 1) != 0 ? 2 * kEscapeWaitSeconds : kEscapeWaitSeconds / 4;
    const double arrival = std::max(lastArrival + gap, now);
    if (arrival - lastArrival >= kEscapeWaitSeconds) {
      decodeBurst(burst, expected);
      burst.clear();
    }
    if (!chunk.empty()) {
      decoder.feed(chunk, arrival);
      burst += chunk;
      fed += chunk.size();
      lastArrival = arrival;
    }
    now = std::max(now, arrival);
    const int asks = (pace >> 1) & 7;
    const double askAt = (pace & 0x10) != 0 ? lastArrival + 1.5 * kEscapeWaitSeconds
                                            : lastArrival + kEscapeWaitSeconds / 8;
    for (int i = 0; i < asks; ++i) ask(std::max(now, askAt));
  }

  // The line goes quiet: everything held is decided and handed out.
  decodeBurst(burst, expected);
  const double quiet = std::max(now, lastArrival + 2 * kEscapeWaitSeconds);
  while (ask(quiet)) {
    if (handedOut.size() > fed) fail("more keys than bytes");
  }
  if (decoder.pending() != 0) fail("bytes held after the escape wait");
  if (decoder.deadline()) fail("a deadline with nothing held");
  if (handedOut != expected) fail("the keys depend on how the bytes came");
  return 0;
}
