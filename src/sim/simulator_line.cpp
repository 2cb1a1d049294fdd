// The line to the terminal: frames wait in a queue and go out one at a time, byte by byte at the
// line's speed, with a quiet gap after each so that the terminal can tell them apart.
#include <algorithm>
#include <limits>
#include <tuple>

#include "sim/simulator_parts.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

double frameStart(const SimState& st, const OutFrame& f) {
  double start = std::max(f.notBefore, st.lineFreeAt);
  if (f.fromRadio) start = std::max({start, st.commandHoldUntil, st.handshakeHoldUntil});
  return start;
}

bool isAck(OutKind kind) {
  return kind == OutKind::AddressAck || kind == OutKind::WrongAck;
}

// The frame to send next: the earliest start; at the same time the echo of a lead byte goes
// first and the unit's own replies before traffic from the radio.
std::optional<size_t> nextFrame(const SimState& st) {
  std::optional<size_t> best;
  double bestStart = kNever;
  for (size_t i = 0; i < st.queue.size(); ++i) {
    const OutFrame& f = st.queue[i];
    const double start = frameStart(st, f);
    if (!best) {
      best = i;
      bestStart = start;
      continue;
    }
    const OutFrame& b = st.queue[*best];
    const auto key = [](double s, const OutFrame& x) {
      return std::make_tuple(s, isAck(x.kind) ? 0 : x.fromRadio ? 2 : 1, x.seq);
    };
    if (key(start, f) < key(bestStart, b)) {
      best = i;
      bestStart = start;
    }
  }
  return best;
}

// The flood fills the line whenever it is free and nothing else waits for it, one frame at a
// time. Its messages skip the radio, so that nothing but the line's own speed and the gap
// between frames holds them back.
bool floodReady(const SimState& st) {
  return st.settings.flood && st.plugged && unitAnswers(st);
}

void queueFloodFrame(SimState& st) {
  const bool noise = st.floodNoiseNext || st.remotes.empty();
  st.floodNoiseNext = !noise;
  if (noise) {
    queueNoise(st, st.settings.noiseBytes);
    return;
  }
  std::string text;
  RemoteUnit& remote = nextSpeaker(st, text);
  for (const Bytes& packet : cutIntoPacketTexts(text))
    queueRemotePacket(st, remote, packet, st.now);
}

}  // namespace

void queueFrame(SimState& st, Bytes bytes, OutKind kind, double notBefore, bool fromRadio,
                std::string trace) {
  if (!st.plugged) return;
  OutFrame f;
  f.bytes = std::move(bytes);
  f.kind = kind;
  f.notBefore = notBefore;
  f.fromRadio = fromRadio;
  f.trace = std::move(trace);
  f.seq = st.nextSeq++;
  st.queue.push_back(std::move(f));
}

void queueNoise(SimState& st, int length) {
  Bytes noise;
  for (int i = 0; i < length; ++i) noise += static_cast<char>(st.rng() & 0xFF);
  std::string trace = "line noise (" + std::to_string(length) + " bytes): " + hexBytes(noise);
  queueFrame(st, std::move(noise), OutKind::Noise, st.now, false, std::move(trace));
}

void pumpLine(SimState& st) {
  while (st.plugged) {
    if (st.sending) {
      Transmission& tx = *st.sending;
      while (tx.delivered < tx.bytes.size()) {
        const size_t count = st.settings.wholeFrames ? tx.bytes.size() - tx.delivered : 1;
        const double arrival = tx.start + static_cast<double>(tx.delivered + count) * tx.byteTime;
        if (arrival > st.now) break;
        Bytes piece = tx.bytes.substr(tx.delivered, count);
        if (mismatched(st)) {
          for (char& c : piece) c = static_cast<char>(st.rng() & 0xFF);
        }
        st.toTerminal.push_back(LineChunk{arrival, std::move(piece)});
        tx.delivered += count;
      }
      if (tx.delivered < tx.bytes.size()) return;
      const double end = tx.start + static_cast<double>(tx.bytes.size()) * tx.byteTime;
      st.lineFreeAt = end + (isAck(tx.kind) ? 0 : st.settings.frameGap);
      st.sending.reset();
      continue;
    }
    const auto index = nextFrame(st);
    if (!index) {
      if (!floodReady(st) || st.lineFreeAt > st.now) return;
      queueFloodFrame(st);
      continue;
    }
    const double start = frameStart(st, st.queue[*index]);
    if (start > st.now) return;
    OutFrame frame = std::move(st.queue[*index]);
    st.queue.erase(st.queue.begin() + static_cast<std::ptrdiff_t>(*index));
    if (!unitAnswers(st)) {
      if (frame.fromRadio) {
        note(st, "unit",
             std::string(st.settings.silent ? "silent" : "resetting") +
                 ": not passed on: " + frame.trace);
      }
      continue;
    }
    if (!st.settings.quiet) {
      std::string line = frame.trace;
      if (mismatched(st)) {
        line += "  (garbled: the terminal is at " + std::to_string(st.terminalBaud) + " baud)";
      }
      st.trace.push_back(traceLine(start, "U>T", line));
    }
    st.sending = Transmission{std::move(frame.bytes), frame.kind, start, 10.0 / st.lineBaud, 0};
  }
}

double nextLineEventTime(const SimState& st) {
  if (!st.plugged) return kNever;
  if (st.sending) {
    const Transmission& tx = *st.sending;
    const size_t upTo = st.settings.wholeFrames ? tx.bytes.size() : tx.delivered + 1;
    return tx.start + static_cast<double>(upTo) * tx.byteTime;
  }
  if (const auto index = nextFrame(st)) return frameStart(st, st.queue[*index]);
  if (floodReady(st)) return std::max(st.now, st.lineFreeAt);
  return kNever;
}

}  // namespace kl::sim
