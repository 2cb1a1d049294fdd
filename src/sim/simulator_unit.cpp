// The local unit: what it does with each frame the terminal writes (the echo of a lead byte, a
// data packet to relay, a command) and the replies it builds, all through the codec.
#include <algorithm>

#include "sim/simulator_parts.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

void queueStatus(SimState& st, const StatusReport& report, double at, const std::string& meaning) {
  std::string trace = "StatusReply " + hexBytes(report.reply) + "  " + meaning;
  queueFrame(st, report.reply, OutKind::StatusReply, at, false, std::move(trace));
}

bool endsMessage(const Bytes& packetText) {
  return !packetText.empty() && packetText.back() == kEtx;
}

void relayPacket(SimState& st, const FromTerminal& f) {
  const bool broadcast = f.lead == kBroadcastByte;
  const RelayResult result = broadcast ? relayBroadcast(st, f) : relayAddressed(st, f);
  const std::string packet = "packet " + std::to_string(f.number);
  // This is set before the status reply can be lost, so radio traffic waits for the relaying to
  // end in either case.
  st.handshakeHoldUntil = result.at;  // the status reply goes before radio traffic

  // Only the reply is lost here: the relaying has already happened, and a remote unit may have the
  // packet.
  if (chance(st, st.settings.statusLossPercent)) {
    note(st, "unit", "the status reply to " + packet + " is lost");
    return;
  }
  StatusReport report = statusReport(st.address, f.number, result);
  // Broadcasts leave before the unknown status code is drawn, so their replies always carry a
  // regular code.
  if (broadcast) {
    const bool finished = result.kind == RelayResult::Kind::broadcastFinished;
    queueStatus(st, report, result.at, finished ? "broadcast finished" : report.shown);
    return;
  }
  std::string meaning = report.shown;
  if (chance(st, st.settings.unknownStatusPercent)) {
    meaning = "unknown status code, in place of " + meaning;
    // Only the code byte changes; the address byte and the packet number still match the packet.
    report.reply[kStatusCodeAt] = static_cast<char>(kUnknownStatusCode);
  }
  queueStatus(st, report, result.at, meaning + " (" + packet + ")");
  // More packets of this message follow: keep the line clear for the next lead byte.
  if (result.kind == RelayResult::Kind::taken && !endsMessage(f.text)) {
    st.handshakeHoldUntil = result.at + st.settings.frameGap + kTerminalNextLeadWait;
  }
}

// Radio traffic waits while the terminal waits for the reply to a command.
void holdRadioFor(SimState& st, double terminalWait) {
  // A hold is only ever lengthened: at time 5 a wait of 1 s holds until 6.3, but a hold already
  // reaching 8 stays.
  st.commandHoldUntil = std::max(st.commandHoldUntil, st.now + terminalWait + kReplyMargin);
}

void queueAddressReply(SimState& st) {
  // The reply is built from st.address at this moment, so a new address has to be stored before
  // this is called.
  Bytes reply = buildAddressReply(st.address);
  std::string trace = "AddressReply " + hexBytes(reply) + "  address " + std::to_string(st.address);
  queueFrame(st, std::move(reply), OutKind::AddressReply, st.now + kCommandTime, false,
             std::move(trace));
}

void startReset(SimState& st) {
  // From here unitAnswers is false, so frames from the terminal are only traced and frames due for
  // the line are dropped until ResetOver fires.
  st.resetting = true;
  if (!st.queue.empty()) {
    note(st, "unit", std::to_string(st.queue.size()) + " frames for the terminal are dropped");
  }
  // A frame already being sent is not in the queue, and pumpLine still finishes it.
  st.queue.clear();
  // The unit forgets a lead byte it has echoed, so the reader no longer waits for the rest of that
  // packet.
  st.reader.awaitingRest = false;
  dropTimers(st, TimerKind::ResetOver);
  addTimer(st, st.now + st.settings.resetTime, TimerKind::ResetOver);
}

void runCommand(SimState& st, const FromTerminal& f) {
  switch (f.code) {
    case ADDRESS_POLL_CODE:
      queueAddressReply(st);
      holdRadioFor(st, kTerminalPollWait);
      return;
    case BATTERY_TEST_CODE: {
      // The setting is read when the command arrives; changing it before the reply goes out does
      // not alter the reply. The self test works the same way.
      Bytes reply = batteryReply(f.lead, st.settings.batteryOk);
      std::string trace = "TestReply " + hexBytes(reply) +
                          (st.settings.batteryOk ? "  battery OK" : "  battery low");
      queueFrame(st, std::move(reply), OutKind::TestReply, st.now + kBatteryTestTime, false,
                 std::move(trace));
      holdRadioFor(st, kTerminalBatteryTestWait);
      return;
    }
    case SELF_TEST_CODE: {
      Bytes reply = selfTestReply(f.lead, st.settings.selfTestPasses);
      std::string trace =
          "TestReply " + hexBytes(reply) +
          (st.settings.selfTestPasses ? "  self test passed" : "  self test failed");
      queueFrame(st, std::move(reply), OutKind::TestReply, st.now + kSelfTestTime, false,
                 std::move(trace));
      holdRadioFor(st, kTerminalSelfTestWait);
      return;
    }
    case SET_ADDRESS_CODE:
      if (!f.hasArgument) {
        note(st, "unit", "a new address without the address: ignored");
        return;
      }
      // Only the low four bits count, since an address fills half a byte: 0x35 becomes 5, although
      // commandName traces the whole argument.
      st.address = f.argument & 0x0F;
      note(st, "unit", "takes the node address " + std::to_string(st.address));
      // The reply already carries the new address, which tells the terminal that it was taken.
      queueAddressReply(st);
      holdRadioFor(st, kTerminalNewAddressWait);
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

std::string leadName(uint8_t lead) {
  return lead == kBroadcastByte ? std::string("broadcast") : addresses(lead >> 4, lead & 0x0F);
}

void handleFrame(SimState& st, const FromTerminal& f) {
  // This is read once, before the frame is acted on, so a reset command is still traced as
  // answered although it silences the unit.
  const bool answers = unitAnswers(st);
  const std::string why =
      st.settings.silent ? "  (silent unit: no answer)" : "  (unit resetting: no answer)";
  switch (f.kind) {
    case FromTerminal::Kind::LeadByte: {
      note(st, "T>U",
           "lead byte " + hexBytes(f.raw) + "  " + leadName(f.lead) + (answers ? "" : why));
      // A silent unit does not tell the reader to expect a packet either, because without an echo
      // none was agreed.
      if (!answers) return;
      if (st.settings.wrongAck) {
        // Flipping all the bits gives a byte that can never equal the lead byte: 0x31 becomes
        // 0xCE. The reader is not told to expect a packet after it.
        const auto wrong = static_cast<uint8_t>(f.lead ^ 0xFF);
        Bytes reply(1, static_cast<char>(wrong));
        queueFrame(st, reply, OutKind::WrongAck, st.now, false,
                   "wrong AddressAck " + hexBytes(reply) + "  (for " + hexBytes(f.raw) + ")");
        return;
      }
      queueFrame(st, f.raw, OutKind::AddressAck, st.now, false, "AddressAck " + hexBytes(f.raw));
      // The echo invites the rest of the packet, so the reader must know the lead byte to join it
      // with; if nothing follows, RestMissing ends the hold set below.
      expectRest(st.reader, st.now, f.lead);
      st.handshakeHoldUntil = std::max(st.handshakeHoldUntil, st.now + kRestWait);
      return;
    }
    case FromTerminal::Kind::DataPacket: {
      // The raw bytes lack the lead byte, which came earlier on its own; it is put back for the
      // trace.
      const Bytes frame = Bytes(1, static_cast<char>(f.lead)) + f.raw;
      note(st, "T>U",
           dataPacketText(frame) + "  packet " + std::to_string(f.number) + " " + leadName(f.lead) +
               (answers ? "" : why));
      // The wait for the rest is over. This has to come before relayPacket, which sets a hold of
      // its own for the status reply.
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

}  // namespace

void handleFrames(SimState& st, const std::vector<FromTerminal>& frames) {
  // The order matters, because one frame can change how the next is met: after a reset command the
  // remaining frames go unanswered.
  for (const auto& f : frames) handleFrame(st, f);
}

StatusReport statusReport(int unitAddress, int number, const RelayResult& result) {
  const int remote = result.destination;
  // The remote unit's answer comes to this unit from the remote unit.
  const uint8_t answerByte = makeAddressByte(unitAddress, remote);
  switch (result.kind) {
    case RelayResult::Kind::taken: {
      Bytes shown = rxOkText(result.retries);
      // The code is looked up from the text, so the two cannot disagree; a retry count whose text
      // has no code gets the unknown one.
      const uint8_t code = statusCodeFor(shown).value_or(kUnknownStatusCode);
      return {buildStatusReply(answerByte, number, code), shown};
    }
    case RelayResult::Kind::answersLost:
      // The answer comes from the remote unit: it carries the destination in its low half.
      return {buildStatusReply(answerByte, number, kStatusLinkFault), Bytes{kRemoteFaultText}};
    case RelayResult::Kind::nobodyAnswered: {
      // Nobody answered: the packet's own address byte, destination in the high half.
      const int source = unitAddress != remote ? unitAddress : 0;
      return {buildStatusReply(makeAddressByte(remote, source), number, kStatusLinkFault),
              Bytes{kLinkFaultText}};
    }
    case RelayResult::Kind::broadcastGoesOn:
      return {buildStatusReply(kBroadcastByte, number, kStatusRxOk), Bytes{kRxOkText}};
    case RelayResult::Kind::broadcastFinished:
      // The end of a broadcast has the same code as a link fault; only the broadcast address byte
      // tells them apart.
      return {buildStatusReply(kBroadcastByte, number, kStatusLinkFault),
              Bytes{kBroadcastFinishedText}};
  }
  return {};
}

Bytes batteryReply(uint8_t lead, bool ok) {
  // The verdict and both voltage digits hang on the same flag, so a reply cannot report a low
  // battery with the good voltage.
  return buildTestReply(BATTERY_TEST_CODE, lead, ok, ok ? 12 : 10, ok ? 6 : 8);
}

Bytes selfTestReply(uint8_t lead, bool passes) {
  // The first value is 0 in both cases; the fault code follows the verdict.
  return buildTestReply(SELF_TEST_CODE, lead, passes, 0x00, passes ? 0 : 1);
}

}  // namespace kl::sim
