// The local unit: what it does with each frame the terminal writes (the echo of a lead byte, a
// data packet to relay, a command) and the replies it builds, all through the codec.
#include <algorithm>

#include "sim/simulator_parts.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

// The trace text is made from the reply bytes as they stand at this call, so any change to the
// reply, such as a swapped status code, has to come before it for trace and frame to agree.
void queueStatus(SimState& st, LocalUnit& unit, const StatusReport& report, double at,
                 const std::string& meaning) {
  std::string trace = "StatusReply " + hexBytes(report.reply) + "  " + meaning;
  queueFrame(st, unit, report.reply, OutKind::StatusReply, at, false, std::move(trace));
}

// Empty text counts as not ending the message, and the check keeps back() off an empty string.
bool endsMessage(const Bytes& packetText) {
  return !packetText.empty() && packetText.back() == kEtx;
}

// Relays first and reports afterwards: the result fixes both the content of the status reply and
// the time it is queued for. Losing the reply therefore undoes nothing of the relay; the terminal
// just gets no status for that packet.
void relayPacket(SimState& st, LocalUnit& unit, const FromTerminal& f) {
  const bool broadcast = f.lead == kBroadcastByte;
  const RelayResult result = broadcast ? relayBroadcast(st, unit, f) : relayAddressed(st, unit, f);
  const std::string packet = "packet " + std::to_string(f.number);
  unit.handshakeHoldUntil = result.at;  // the status reply goes before radio traffic

  if (chance(st, st.settings.statusLossPercent)) {
    note(st, unit, "unit", "the status reply to " + packet + " is lost");
    return;
  }
  StatusReport report = statusReport(unit.address, f.number, result);
  // Broadcasts return from this branch, so the unknown status code further down is put only into
  // replies to addressed packets.
  if (broadcast) {
    const bool finished = result.kind == RelayResult::Kind::broadcastFinished;
    queueStatus(st, unit, report, result.at, finished ? "broadcast finished" : report.shown);
    return;
  }
  std::string meaning = report.shown;
  if (chance(st, st.settings.unknownStatusPercent)) {
    // The real result stays in the trace text, while only the code byte of the finished reply is
    // overwritten.
    meaning = "unknown status code, in place of " + meaning;
    report.reply[kStatusCodeAt] = static_cast<char>(kUnknownStatusCode);
  }
  queueStatus(st, unit, report, result.at, meaning + " (" + packet + ")");
  // More packets of this message follow: keep the line clear for the next lead byte.
  if (result.kind == RelayResult::Kind::taken && !endsMessage(f.text)) {
    unit.handshakeHoldUntil = result.at + st.settings.frameGap + kTerminalNextLeadWait;
  }
}

// Radio traffic waits while the terminal waits for the reply to a command.
void holdRadioFor(LocalUnit& unit, const SimState& st, double terminalWait) {
  // Taking the later time keeps a short wait from cutting a longer one. With a hold until 12 s, a
  // command at 5 s that needs 3 s in all would give 8 s, and the hold stays at 12 s.
  unit.commandHoldUntil = std::max(unit.commandHoldUntil, st.now + terminalWait + kReplyMargin);
}

void queueAddressReply(SimState& st, LocalUnit& unit) {
  Bytes reply = buildAddressReply(unit.address);
  // Has to be built before the queueFrame call, which moves the reply away.
  std::string trace =
      "AddressReply " + hexBytes(reply) + "  address " + std::to_string(unit.address);
  queueFrame(st, unit, std::move(reply), OutKind::AddressReply, st.now + kCommandTime, false,
             std::move(trace));
}

// Starts the silent period. The unit forgets the frames still queued and the packet it was waiting
// for after a lead byte, and the ResetOver timer is set to mark the end.
void startReset(SimState& st, LocalUnit& unit) {
  unit.resetting = true;
  if (!unit.queue.empty()) {
    note(st, unit, "unit",
         std::to_string(unit.queue.size()) + " frames for the terminal are dropped");
  }
  unit.queue.clear();
  unit.reader.awaitingRest = false;
  const size_t index = unitIndex(st, unit);
  // Timers of an earlier reset of this unit go first, so the new one alone decides the end and the
  // silence lasts the full resetTime from now.
  dropTimers(st, TimerKind::ResetOver, index);
  addTimer(st, st.now + st.settings.resetTime, TimerKind::ResetOver, {}, {}, index);
}

// Expects the caller to have checked that the unit answers. Commands with a reply queue it for a
// later time and then hold radio traffic for as long as the terminal waits for that kind of reply;
// a reset, an unknown command or an address command without its argument does neither.
void runCommand(SimState& st, LocalUnit& unit, const FromTerminal& f) {
  switch (f.code) {
    case kAddressPollCode:
      queueAddressReply(st, unit);
      holdRadioFor(unit, st, kTerminalPollWait);
      return;
    case kBatteryTestCode: {
      Bytes reply = batteryReply(f.lead, st.settings.batteryOk);
      std::string trace = "TestReply " + hexBytes(reply) +
                          (st.settings.batteryOk ? "  battery OK" : "  battery low");
      queueFrame(st, unit, std::move(reply), OutKind::TestReply, st.now + kBatteryTestTime, false,
                 std::move(trace));
      holdRadioFor(unit, st, kTerminalBatteryTestWait);
      return;
    }
    case kSelfTestCode: {
      Bytes reply = selfTestReply(f.lead, st.settings.selfTestPasses);
      std::string trace =
          "TestReply " + hexBytes(reply) +
          (st.settings.selfTestPasses ? "  self test passed" : "  self test failed");
      queueFrame(st, unit, std::move(reply), OutKind::TestReply, st.now + kSelfTestTime, false,
                 std::move(trace));
      holdRadioFor(unit, st, kTerminalSelfTestWait);
      return;
    }
    case kSetAddressCode:
      if (!f.hasArgument) {
        note(st, unit, "unit", "a new address without the address: ignored");
        return;
      }
      // Only the low four bits count: an argument of 0x13 gives address 3. The address changes
      // before the reply is queued, so the reply already tells the new one.
      unit.address = f.argument & 0x0F;
      note(st, unit, "unit", "takes the node address " + std::to_string(unit.address));
      queueAddressReply(st, unit);
      holdRadioFor(unit, st, kTerminalNewAddressWait);
      return;
    case kResetCode:
      note(st, unit, "unit", "warm reset: silent for " + secondsText(st.settings.resetTime));
      startReset(st, unit);
      return;
    default:
      note(st, unit, "unit", "unknown command: ignored");
      return;
  }
}

std::string commandName(const FromTerminal& f) {
  switch (f.code) {
    case kAddressPollCode:
      return "address poll";
    case kBatteryTestCode:
      return "battery test";
    case kSelfTestCode:
      return "self test";
    case kSetAddressCode:
      return f.hasArgument ? "set node address " + std::to_string(f.argument) : "set node address";
    case kResetCode:
      return "warm reset";
    default:
      // The view covers the single code byte inside f, which outlives the call; safeText makes a
      // control byte readable.
      return "command " + safeText(std::string_view(&f.code, 1));
  }
}

// The broadcast byte is tested first, since it must not be split into a destination and a source
// like other lead bytes.
std::string leadName(uint8_t lead) {
  return lead == kBroadcastByte ? std::string("broadcast")
                                : addresses(destinationOf(lead), sourceOf(lead));
}

// Every frame is noted in the trace, even when the unit keeps silent; only the answers depend on
// unitAnswers. A lead byte sets the handshake hold, and the data packet or the missing rest that
// follows ends it.
void handleFrame(SimState& st, LocalUnit& unit, const FromTerminal& f) {
  const bool answers = unitAnswers(st, unit);
  const std::string why =
      st.settings.silent ? "  (silent unit: no answer)" : "  (unit resetting: no answer)";
  switch (f.kind) {
    case FromTerminal::Kind::LeadByte: {
      note(st, unit, "T>U",
           "lead byte " + hexBytes(f.raw) + "  " + leadName(f.lead) + (answers ? "" : why));
      if (!answers) return;
      if (st.settings.wrongAck) {
        // Inverting all the bits guarantees a byte that differs from the lead byte: 0x31 becomes
        // 0xCE. This branch returns before expectRest, so no packet is awaited and no hold is set.
        const auto wrong = static_cast<uint8_t>(f.lead ^ 0xFF);
        Bytes reply(1, static_cast<char>(wrong));
        queueFrame(st, unit, reply, OutKind::WrongAck, st.now, false,
                   "wrong AddressAck " + hexBytes(reply) + "  (for " + hexBytes(f.raw) + ")");
        return;
      }
      queueFrame(st, unit, f.raw, OutKind::AddressAck, st.now, false,
                 "AddressAck " + hexBytes(f.raw));
      // The echo invites the rest of the packet, so the reader starts waiting now and the radio is
      // held for the same handshake. The later of the two hold times wins.
      expectRest(unit.reader, st.now, f.lead);
      unit.handshakeHoldUntil = std::max(unit.handshakeHoldUntil, st.now + kRestWait);
      return;
    }
    case FromTerminal::Kind::DataPacket: {
      // The lead byte arrived earlier, on its own, so it is put back in front to show the whole
      // frame in the trace.
      const Bytes frame = Bytes(1, static_cast<char>(f.lead)) + f.raw;
      note(st, unit, "T>U",
           dataPacketText(frame) + "  packet " + std::to_string(f.number) + " " + leadName(f.lead) +
               (answers ? "" : why));
      // The wait for the packet is over, even if the unit does not answer. This must come before
      // relayPacket, which sets a hold of its own that would otherwise be wiped out.
      unit.handshakeHoldUntil = st.now;
      if (answers) relayPacket(st, unit, f);
      return;
    }
    case FromTerminal::Kind::Command:
      note(st, unit, "T>U", commandName(f) + "  " + hexBytes(f.raw) + (answers ? "" : why));
      if (answers) runCommand(st, unit, f);
      return;
    case FromTerminal::Kind::Unreadable:
      note(st, unit, "T>U",
           "unreadable bytes (" + std::to_string(f.raw.size()) + "): " + hexBytes(f.raw));
      return;
    case FromTerminal::Kind::RestMissing:
      note(st, unit, "T>U",
           "nothing followed lead byte " + hexBytes(Bytes(1, static_cast<char>(f.lead))));
      // Ends the hold that the lead byte set, or radio traffic would go on waiting for a packet
      // that is not coming.
      unit.handshakeHoldUntil = st.now;
      return;
  }
}

}  // namespace

// Each frame is finished before the next is looked at, so a reset command already marks the unit
// as resetting for the frames after it in the same batch.
void handleFrames(SimState& st, LocalUnit& unit, const std::vector<FromTerminal>& frames) {
  for (const auto& f : frames) handleFrame(st, unit, f);
}

// Turns a relay result into the reply bytes and the text for them, without touching any simulator
// state.
StatusReport statusReport(int unitAddress, int number, const RelayResult& result) {
  const int remote = result.destination;
  // The remote unit's answer comes to this unit from the remote unit.
  const uint8_t answerByte = makeAddressByte(unitAddress, remote);
  switch (result.kind) {
    case RelayResult::Kind::taken: {
      Bytes shown{rxOkText(result.retries)};
      // A text without a status code of its own goes out as the unknown code, while the shown text
      // stays as it is.
      const uint8_t code = statusCodeFor(shown).value_or(kUnknownStatusCode);
      return {buildStatusReply(answerByte, number, code), shown};
    }
    case RelayResult::Kind::answersLost:
      // The answer comes from the remote unit: it carries the destination in its low half.
      return {buildStatusReply(answerByte, number, kStatusLinkFault), Bytes{kRemoteFaultText}};
    // With unit 1 and remote 3 the address halves read 3, 1 here, against 1, 3 when the remote
    // unit answered. If the packet was addressed to the unit itself, 0 stands in as source so that
    // the halves do not both hold the same address.
    case RelayResult::Kind::nobodyAnswered: {
      // Nobody answered: the packet's own address byte, destination in the high half.
      const int source = unitAddress != remote ? unitAddress : 0;
      return {buildStatusReply(makeAddressByte(remote, source), number, kStatusLinkFault),
              Bytes{kLinkFaultText}};
    }
    case RelayResult::Kind::broadcastGoesOn:
      return {buildStatusReply(kBroadcastByte, number, kStatusRxOk), Bytes{kRxOkText}};
    // The end of a broadcast shares its status code with a link fault; the broadcast byte in the
    // address place tells the two apart.
    case RelayResult::Kind::broadcastFinished:
      return {buildStatusReply(kBroadcastByte, number, kStatusLinkFault),
              Bytes{kBroadcastFinishedText}};
  }
  return {};
}

Bytes batteryReply(uint8_t lead, bool ok) {
  return buildTestReply(kBatteryTestCode, lead, ok, ok ? 12 : 10, ok ? 6 : 8);
}

Bytes selfTestReply(uint8_t lead, bool passes) {
  return buildTestReply(kSelfTestCode, lead, passes, 0x00, passes ? 0 : 1);
}

}  // namespace kl::sim
