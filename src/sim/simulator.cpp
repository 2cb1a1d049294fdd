#include "sim/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

#include "link/packetize.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

constexpr char STX = '\x02';
constexpr char ETX = '\x03';
constexpr double kNever = std::numeric_limits<double>::infinity();

void note(SimState& st, std::string_view who, std::string_view what) {
  if (st.settings.quiet) return;
  st.trace.push_back(traceLine(st.now, who, what));
}

// The same draws on every platform, so a seed gives the same run everywhere.
double uniform01(SimState& st) {
  return static_cast<double>(st.rng() >> 8) / 16777216.0;
}

bool chance(SimState& st, double percent) {
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  return uniform01(st) * 100 < percent;
}

bool unitAnswers(const SimState& st) {
  return !st.settings.silent && !st.resetting;
}

bool mismatched(const SimState& st) {
  return st.terminalBaud != 0 && st.terminalBaud != st.lineBaud;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::string addresses(int destination, int source) {
  return "to " + std::to_string(destination) + " from " + std::to_string(source);
}

std::string dataPacketText(std::string_view frame) {
  return "DataPacket " + hexBytes(frame.substr(0, 3)) + "  " + safeText(frame.substr(3));
}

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

void addTimer(SimState& st, double at, TimerKind kind, ControlCommand command = {},
              std::string text = {}) {
  st.timers.push_back(Timer{at, st.nextSeq++, kind, std::move(command), std::move(text)});
}

void dropTimers(SimState& st, TimerKind kind) {
  std::erase_if(st.timers, [kind](const Timer& t) { return t.kind == kind; });
}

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

// ---------------------------------------------------------------------------------------------
// Remote units

RemoteUnit* findRemote(SimState& st, int address) {
  for (auto& r : st.remotes) {
    if (r.address == address) return &r;
  }
  return nullptr;
}

// One packet text from a remote unit, as the local unit hands it on to the terminal.
void queueRemotePacket(SimState& st, RemoteUnit& remote, const Bytes& packetText, double at) {
  const uint8_t lead = makeAddressByte(st.address, remote.address);
  Bytes frame = buildDataPacket(lead, remote.nextPacketNumber, packetText);
  std::string trace = dataPacketText(frame) + "  packet " +
                      std::to_string(remote.nextPacketNumber) + " " +
                      addresses(st.address, remote.address);
  queueFrame(st, std::move(frame), OutKind::RemotePacket, at, true, std::move(trace));
  remote.nextPacketNumber = remote.nextPacketNumber % 7 + 1;
}

// Packet texts from a remote unit, over the radio to the local unit and on to the terminal.
void sendFromRemote(SimState& st, RemoteUnit& remote, const std::vector<Bytes>& packets,
                    double start, std::string_view what) {
  double t = std::max(start, st.inboundRadioFreeAt);
  const double radio = st.settings.radioTime;
  note(st, "radio",
       "unit " + std::to_string(remote.address) + " sends " + std::string(what) + " in " +
           std::to_string(packets.size()) + (packets.size() == 1 ? " packet" : " packets"));
  for (size_t i = 0; i < packets.size(); ++i) {
    int attempt = 1;
    bool arrived = false;
    for (; attempt <= kRadioAttempts; ++attempt) {
      if (!chance(st, st.settings.lossPercent)) {
        arrived = true;
        break;
      }
    }
    t += (arrived ? attempt : kRadioAttempts) * radio;
    if (!arrived) {
      note(st, "radio",
           "packet " + std::to_string(i + 1) + " from unit " + std::to_string(remote.address) +
               " is lost after " + std::to_string(kRadioAttempts) + " attempts");
      continue;
    }
    queueRemotePacket(st, remote, packets[i], t);
  }
  st.inboundRadioFreeAt = t;
}

// A packet the remote unit has taken; a complete message may be echoed.
void deliverToRemote(SimState& st, RemoteUnit& remote, std::string_view text, bool broadcast,
                     double at) {
  const std::string who = "unit " + std::to_string(remote.address);
  if (!text.empty() && text.front() == STX) {
    if (remote.messageOpen) note(st, "radio", who + " drops an unfinished message");
    remote.messageOpen = true;
    remote.messageText = Bytes(text.substr(1));
  } else if (remote.messageOpen) {
    remote.messageText += text;
  } else {
    note(st, "radio", who + " ignores a packet that begins no message");
    return;
  }
  if (remote.messageText.empty() || remote.messageText.back() != ETX) return;
  remote.messageText.pop_back();
  remote.messageOpen = false;
  const Bytes message = remote.messageText;
  remote.messageText.clear();
  remote.received.push_back(message);
  note(st, "radio", who + " has the message " + safeText(message));
  if (st.settings.echo && !broadcast) {
    sendFromRemote(st, remote, cutIntoPacketTexts(message), at + st.settings.echoDelay, "its echo");
  }
}

std::string longMessage(int length) {
  std::string text = "LONG MESSAGE OF " + std::to_string(length) + " BYTES ";
  for (int i = 0; static_cast<int>(text.size()) < length; ++i)
    text += static_cast<char>('0' + i % 10);
  text.resize(static_cast<size_t>(length));
  return text;
}

// The remote unit whose turn it is to speak, with the text of its next message of its own.
RemoteUnit& nextSpeaker(SimState& st, std::string& text) {
  RemoteUnit& remote = st.remotes[st.talkTurn++ % st.remotes.size()];
  ++remote.messagesOfItsOwn;
  text = "HELLO FROM UNIT " + std::to_string(remote.address) + ", MESSAGE " +
         std::to_string(remote.messagesOfItsOwn);
  return remote;
}

void talk(SimState& st) {
  if (st.remotes.empty()) return;
  std::string text;
  RemoteUnit& remote = nextSpeaker(st, text);
  sendFromRemote(st, remote, cutIntoPacketTexts(text), st.now, "a message of its own");
}

void queueNoise(SimState& st, int length) {
  Bytes noise;
  for (int i = 0; i < length; ++i) noise += static_cast<char>(st.rng() & 0xFF);
  std::string trace = "line noise (" + std::to_string(length) + " bytes): " + hexBytes(noise);
  queueFrame(st, std::move(noise), OutKind::Noise, st.now, false, std::move(trace));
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

// ---------------------------------------------------------------------------------------------
// The local unit

void queueStatus(SimState& st, uint8_t first, int number, uint8_t code, double at,
                 const std::string& meaning) {
  Bytes reply{static_cast<char>(first), static_cast<char>(number), static_cast<char>(code)};
  std::string trace = "StatusReply " + hexBytes(reply) + "  " + meaning;
  queueFrame(st, std::move(reply), OutKind::StatusReply, at, false, std::move(trace));
}

void relayPacket(SimState& st, const FromTerminal& f) {
  const double radio = st.settings.radioTime;
  const int number = f.number;
  const std::string packet = "packet " + std::to_string(number);

  if (f.lead == kBroadcastByte) {
    std::vector<RemoteUnit*> took;
    std::string names;
    for (auto& r : st.remotes) {
      if (chance(st, st.settings.lossPercent)) continue;
      took.push_back(&r);
      names += " " + std::to_string(r.address);
    }
    note(st, "radio",
         "broadcast " + packet + ": " + (took.empty() ? "no unit took it" : "taken by" + names));
    for (RemoteUnit* r : took) deliverToRemote(st, *r, f.text, true, st.now + radio);
    st.handshakeHoldUntil = st.now + radio;  // the status reply goes before radio traffic
    if (chance(st, st.settings.statusLossPercent)) {
      note(st, "unit", "the status reply to " + packet + " is lost");
      return;
    }
    // A broadcast has no one unit to answer for it: the unit reports the end of the message once
    // its last packet (the one with the ETX) has gone out, and lets the earlier ones pass.
    const bool lastPacket = !f.text.empty() && f.text.back() == '\x03';
    if (lastPacket) {
      queueStatus(st, kBroadcastByte, number, kStatusLinkFault, st.now + radio,
                  "broadcast finished");
    } else {
      queueStatus(st, kBroadcastByte, number, kStatusRxOk, st.now + radio, "RX OK");
    }
    return;
  }

  const int destination = f.lead >> 4;
  RemoteUnit* remote = destination != st.address ? findRemote(st, destination) : nullptr;
  int attempt = 1;
  bool delivered = false;
  bool answered = false;
  for (; remote != nullptr && attempt <= kRadioAttempts; ++attempt) {
    if (chance(st, st.settings.lossPercent)) continue;
    delivered = true;
    if (chance(st, st.settings.lossPercent) || chance(st, st.settings.answerLossPercent)) continue;
    answered = true;
    break;
  }
  const int attempts = answered ? attempt : kRadioAttempts;
  const double at = st.now + attempts * radio;
  const std::string unit = "unit " + std::to_string(destination);

  uint8_t first = 0;
  uint8_t code = kStatusLinkFault;
  std::string meaning;
  if (answered) {
    first = makeAddressByte(st.address, destination);
    code = attempt == 1 ? kStatusRxOk : static_cast<uint8_t>(0xE0 + attempt - 1);
    meaning = statusCodeName(code);
    note(st, "radio",
         unit + " took " + packet +
             (attempt == 1 ? " at once" : " after " + std::to_string(attempt - 1) + " retries"));
  } else if (delivered) {
    // The answer comes from the remote unit: it carries the destination in its low half.
    first = makeAddressByte(st.address, destination);
    meaning = "RF LINK FAULT (REMOTE)";
    note(st, "radio", unit + " took " + packet + " but its answers were lost");
  } else {
    // Nobody answered: the packet's own address byte, destination in the high half.
    first = makeAddressByte(destination, st.address != destination ? st.address : 0);
    meaning = "RF LINK FAULT";
    note(st, "radio", "no unit answers address " + std::to_string(destination));
  }
  if (delivered) deliverToRemote(st, *remote, f.text, false, at);
  st.handshakeHoldUntil = at;  // the status reply goes before radio traffic

  if (chance(st, st.settings.statusLossPercent)) {
    note(st, "unit", "the status reply to " + packet + " is lost");
    return;
  }
  if (chance(st, st.settings.unknownStatusPercent)) {
    meaning = "unknown status code, in place of " + meaning;
    code = kUnknownStatusCode;
  }
  queueStatus(st, first, number, code, at, meaning + " (" + packet + ")");
  // More packets of this message follow: keep the line clear for the next lead byte.
  if (answered && (f.text.empty() || f.text.back() != ETX)) {
    st.handshakeHoldUntil = at + st.settings.frameGap + 0.5;
  }
}

void holdRadioFor(SimState& st, double seconds) {
  st.commandHoldUntil = std::max(st.commandHoldUntil, st.now + seconds + kReplyMargin);
}

void queueAddressReply(SimState& st) {
  Bytes reply = addressReply(st.address);
  std::string trace = "AddressReply " + hexBytes(reply) + "  address " + std::to_string(st.address);
  queueFrame(st, std::move(reply), OutKind::AddressReply, st.now + kCommandTime, false,
             std::move(trace));
}

void startReset(SimState& st) {
  st.resetting = true;
  if (!st.queue.empty()) {
    note(st, "unit", std::to_string(st.queue.size()) + " frames for the terminal are dropped");
  }
  st.queue.clear();
  st.reader.awaitingRest = false;
  dropTimers(st, TimerKind::ResetOver);
  addTimer(st, st.now + st.settings.resetTime, TimerKind::ResetOver);
}

void runCommand(SimState& st, const FromTerminal& f) {
  switch (f.code) {
    case ADDRESS_POLL_CODE:
      queueAddressReply(st);
      holdRadioFor(st, 0.5);
      return;
    case BATTERY_TEST_CODE: {
      Bytes reply = batteryReply(f.lead, st.settings.batteryOk);
      std::string trace = "TestReply " + hexBytes(reply) +
                          (st.settings.batteryOk ? "  battery OK" : "  battery low");
      queueFrame(st, std::move(reply), OutKind::TestReply, st.now + kBatteryTestTime, false,
                 std::move(trace));
      holdRadioFor(st, 1.0);
      return;
    }
    case SELF_TEST_CODE: {
      Bytes reply = selfTestReply(f.lead, st.settings.selfTestPasses);
      std::string trace =
          "TestReply " + hexBytes(reply) +
          (st.settings.selfTestPasses ? "  self test passed" : "  self test failed");
      queueFrame(st, std::move(reply), OutKind::TestReply, st.now + kSelfTestTime, false,
                 std::move(trace));
      holdRadioFor(st, 2.0);
      return;
    }
    case SET_ADDRESS_CODE:
      if (!f.hasArgument) {
        note(st, "unit", "a new address without the address: ignored");
        return;
      }
      st.address = f.argument & 0x0F;
      note(st, "unit", "takes the node address " + std::to_string(st.address));
      queueAddressReply(st);
      holdRadioFor(st, 1.5);  // the terminal reads after 1 s, then polls
      return;
    case RESET_CODE:
      note(st, "unit", "warm reset: silent for " + secondsText(st.settings.resetTime));
      startReset(st);
      return;
    default:
      note(st, "unit", "unknown command: ignored");
      return;
  }
}

std::string commandName(const FromTerminal& f) {
  switch (f.code) {
    case ADDRESS_POLL_CODE:
      return "address poll";
    case BATTERY_TEST_CODE:
      return "battery test";
    case SELF_TEST_CODE:
      return "self test";
    case SET_ADDRESS_CODE:
      return f.hasArgument ? "set node address " + std::to_string(f.argument) : "set node address";
    case RESET_CODE:
      return "warm reset";
    default:
      return "command " + safeText(std::string_view(&f.code, 1));
  }
}

void handleFrame(SimState& st, const FromTerminal& f) {
  const bool answers = unitAnswers(st);
  const std::string why =
      st.settings.silent ? "  (silent unit: no answer)" : "  (unit resetting: no answer)";
  switch (f.kind) {
    case FromTerminal::Kind::LeadByte: {
      const std::string lead = "lead byte " + hexBytes(f.raw) + "  " +
                               (f.lead == kBroadcastByte ? std::string("broadcast")
                                                         : addresses(f.lead >> 4, f.lead & 15));
      note(st, "T>U", lead + (answers ? "" : why));
      if (!answers) return;
      if (st.settings.wrongAck) {
        const auto wrong = static_cast<uint8_t>(f.lead ^ 0xFF);
        Bytes reply(1, static_cast<char>(wrong));
        queueFrame(st, reply, OutKind::WrongAck, st.now, false,
                   "wrong AddressAck " + hexBytes(reply) + "  (for " + hexBytes(f.raw) + ")");
        return;
      }
      queueFrame(st, f.raw, OutKind::AddressAck, st.now, false, "AddressAck " + hexBytes(f.raw));
      expectRest(st.reader, st.now, f.lead);
      st.handshakeHoldUntil = std::max(st.handshakeHoldUntil, st.now + kRestWait);
      return;
    }
    case FromTerminal::Kind::DataPacket: {
      const Bytes frame = Bytes(1, static_cast<char>(f.lead)) + f.raw;
      const std::string where =
          f.lead == kBroadcastByte ? std::string("broadcast") : addresses(f.lead >> 4, f.lead & 15);
      note(st, "T>U",
           dataPacketText(frame) + "  packet " + std::to_string(f.number) + " " + where +
               (answers ? "" : why));
      st.handshakeHoldUntil = st.now;
      if (answers) relayPacket(st, f);
      return;
    }
    case FromTerminal::Kind::Command:
      note(st, "T>U", commandName(f) + "  " + hexBytes(f.raw) + (answers ? "" : why));
      if (answers) runCommand(st, f);
      return;
    case FromTerminal::Kind::Unreadable:
      note(st, "T>U",
           "unreadable bytes (" + std::to_string(f.raw.size()) + "): " + hexBytes(f.raw));
      return;
    case FromTerminal::Kind::RestMissing:
      note(st, "T>U",
           "nothing followed lead byte " + hexBytes(Bytes(1, static_cast<char>(f.lead))));
      st.handshakeHoldUntil = st.now;
      return;
  }
}

void runControl(SimState& st, const ControlCommand& command, std::string_view text);

void handleFrames(SimState& st, const std::vector<FromTerminal>& frames) {
  for (const auto& f : frames) handleFrame(st, f);
}

void unplug(SimState& st, double seconds) {
  note(st, "klsim", "the unit is unplugged for " + secondsText(seconds));
  st.plugged = false;
  st.sending.reset();
  st.queue.clear();
  resetReader(st.reader);
  st.terminalBaud = 0;
  dropTimers(st, TimerKind::PlugIn);
  addTimer(st, st.now + seconds, TimerKind::PlugIn);
}

void fireTimer(SimState& st, const Timer& timer) {
  switch (timer.kind) {
    case TimerKind::Talk:
      talk(st);
      addTimer(st, st.now + st.settings.talkInterval, TimerKind::Talk);
      return;
    case TimerKind::Noise: {
      ControlCommand burst;
      burst.action = ControlAction::Noise;
      runControl(st, burst, "");
      addTimer(st, st.now + st.settings.noiseInterval, TimerKind::Noise);
      return;
    }
    case TimerKind::PlugIn:
      st.plugged = true;
      st.lineFreeAt = st.now;
      note(st, "klsim", "the unit is plugged in again");
      return;
    case TimerKind::ResetOver:
      st.resetting = false;
      note(st, "unit", "back after the reset");
      return;
    case TimerKind::Command:
      runControl(st, timer.command, timer.text);
      return;
  }
}

// Send what is due on the line, byte by byte at the line's speed.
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

void processDue(SimState& st) {
  for (;;) {
    auto due = st.timers.end();
    for (auto it = st.timers.begin(); it != st.timers.end(); ++it) {
      if (it->at > st.now) continue;
      if (due == st.timers.end() || std::tie(it->at, it->seq) < std::tie(due->at, due->seq)) {
        due = it;
      }
    }
    if (due == st.timers.end()) break;
    const Timer timer = *due;
    st.timers.erase(due);
    fireTimer(st, timer);
  }
  if (readerDeadline(st.reader) <= st.now) {
    std::vector<FromTerminal> frames;
    settleReader(st.reader, st.now, frames);
    handleFrames(st, frames);
  }
  pumpLine(st);
}

}  // namespace

SimState makeSimState(const SimOptions& options) {
  SimState st;
  st.settings = options;
  st.address = options.address;
  st.lineBaud = options.baud;
  st.rng.seed(options.seed);
  for (int address : options.remotes) {
    RemoteUnit remote;
    remote.address = address;
    st.remotes.push_back(std::move(remote));
  }
  if (options.talkInterval > 0) addTimer(st, options.talkInterval, TimerKind::Talk);
  if (options.noiseInterval > 0) addTimer(st, options.noiseInterval, TimerKind::Noise);
  for (const auto& event : options.events) {
    addTimer(st, event.at, TimerKind::Command, event.command, event.text);
  }
  std::string remotes;
  for (int address : options.remotes) remotes += " " + std::to_string(address);
  note(st, "klsim",
       "unit address " + std::to_string(st.address) + ", remote units" +
           (remotes.empty() ? " none" : remotes) + ", " + std::to_string(st.lineBaud) +
           " baud, radio attempt " + std::to_string(std::lround(options.radioTime * 1000)) +
           " ms, seed " + std::to_string(options.seed));
  return st;
}

double nextEventTime(const SimState& st) {
  double t = readerDeadline(st.reader);
  for (const auto& timer : st.timers) t = std::min(t, timer.at);
  if (!st.plugged) return t;
  if (st.sending) {
    const Transmission& tx = *st.sending;
    const size_t upTo = st.settings.wholeFrames ? tx.bytes.size() : tx.delivered + 1;
    return std::min(t, tx.start + static_cast<double>(upTo) * tx.byteTime);
  }
  if (const auto index = nextFrame(st)) {
    t = std::min(t, frameStart(st, st.queue[*index]));
  } else if (floodReady(st)) {
    t = std::min(t, std::max(st.now, st.lineFreeAt));
  }
  return t;
}

void advanceTo(SimState& st, double t) {
  t = std::max(t, st.now);
  for (;;) {
    const double e = nextEventTime(st);
    if (e > t) break;
    st.now = std::max(st.now, e);
    processDue(st);
  }
  st.now = t;
}

void receiveFromTerminal(SimState& st, double t, std::string_view bytes) {
  advanceTo(st, t);
  if (!st.plugged || bytes.empty()) return;
  Bytes heard(bytes);
  if (mismatched(st)) {
    for (char& c : heard) c = static_cast<char>(st.rng() & 0xFF);
    note(st, "T>U",
         std::to_string(heard.size()) + " bytes at " + std::to_string(st.terminalBaud) +
             " baud, garbled at the unit's " + std::to_string(st.lineBaud));
  }
  std::vector<FromTerminal> frames;
  feedReader(st.reader, st.now, heard, frames);
  handleFrames(st, frames);
  pumpLine(st);
}

void lineSpeedSeen(SimState& st, double t, int baud) {
  advanceTo(st, t);
  if (baud <= 0 || baud == st.terminalBaud) return;
  st.terminalBaud = baud;
  if (st.settings.followBaud) {
    if (baud != st.lineBaud) {
      st.lineBaud = baud;
      note(st, "klsim", "line speed " + std::to_string(baud) + " baud, set by the terminal");
    }
  } else if (baud != st.lineBaud) {
    note(st, "klsim",
         "the terminal set " + std::to_string(baud) + " baud; the unit stays at " +
             std::to_string(st.lineBaud) + ": bytes are garbled");
  } else {
    note(st, "klsim", "the terminal is back at the unit's " + std::to_string(baud) + " baud");
  }
}

namespace {

void runControl(SimState& st, const ControlCommand& command, std::string_view text) {
  if (!text.empty()) note(st, "klsim", "control: " + std::string(text));
  applySetting(st.settings, command);
  const SimOptions& s = st.settings;
  switch (command.action) {
    case ControlAction::Silent:
    case ControlAction::WrongAck:
    case ControlAction::Loss:
    case ControlAction::AnswerLoss:
    case ControlAction::StatusLoss:
    case ControlAction::UnknownStatus:
    case ControlAction::Battery:
    case ControlAction::SelfTest:
    case ControlAction::Echo:
    case ControlAction::Flood:
      break;  // the setting alone
    case ControlAction::Talk:
      dropTimers(st, TimerKind::Talk);
      if (s.talkInterval > 0) addTimer(st, st.now + s.talkInterval, TimerKind::Talk);
      break;
    case ControlAction::Noise:
      queueNoise(st, command.value > 0 ? static_cast<int>(command.value) : s.noiseBytes);
      break;
    case ControlAction::Unplug:
      if (st.plugged) unplug(st, command.value);
      break;
    case ControlAction::Lost:
    case ControlAction::Long: {
      if (st.remotes.empty()) {
        note(st, "klsim", "there is no remote unit to send it");
        break;
      }
      RemoteUnit& remote = st.remotes.front();
      const int kind = command.action == ControlAction::Long ? 3 : static_cast<int>(command.value);
      if (kind == 1) {
        sendFromRemote(
            st, remote,
            {Bytes(1, STX) + "THE FIRST PART OF A MESSAGE", Bytes(1, STX) + "A NEW MESSAGE" + ETX},
            st.now, "a message broken off by a new one");
      } else if (kind == 2) {
        sendFromRemote(st, remote, {Bytes("THE END OF A MESSAGE") + ETX}, st.now,
                       "the end of a message without its beginning");
      } else {
        const int length = command.action == ControlAction::Long ? static_cast<int>(command.value)
                                                                 : kDefaultLongLength;
        sendFromRemote(st, remote, cutIntoPacketTexts(longMessage(length)), st.now,
                       "a message of " + std::to_string(length) + " bytes");
      }
      break;
    }
    case ControlAction::Send: {
      RemoteUnit* remote = findRemote(st, command.address);
      if (remote == nullptr) {
        note(st, "klsim", "there is no remote unit " + std::to_string(command.address));
        break;
      }
      sendFromRemote(st, *remote, cutIntoPacketTexts(command.text), st.now, "a message");
      break;
    }
  }
}

}  // namespace

void applyControl(SimState& st, double t, const ControlCommand& command, std::string_view text) {
  advanceTo(st, t);
  runControl(st, command, text);
  pumpLine(st);
}

Bytes addressReply(int address) {
  const uint8_t both = makeAddressByte(address, address);
  return Bytes{'\x00', static_cast<char>(both), '\x00', ADDRESS_POLL_CODE, '5'};
}

Bytes batteryReply(uint8_t lead, bool ok) {
  const char l = static_cast<char>(lead);
  return Bytes{l, l, static_cast<char>(ok ? 12 : 10), static_cast<char>(ok ? 6 : 8),
               ok ? '2' : '1'};
}

Bytes selfTestReply(uint8_t lead, bool passes) {
  return Bytes{static_cast<char>(lead), '\x00', '\x00', static_cast<char>(passes ? 0 : 1),
               passes ? '4' : '3'};
}

}  // namespace kl::sim
