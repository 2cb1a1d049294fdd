/*
 * Turns what the send, receive and unit operations did into link events stamped with a monotonic
 * clock reading, and passes each to ts.events. For a sent packet the calls follow the handshake:
 * recordMessage, recordLeadByte for each try, recordPacketSent, recordFirstByteRead, then
 * recordStatus, recordTimeOut or recordSendEnded closes it. ts.recordKeeping carries counts and
 * times between these calls, and openPacket, nonzero while a packet is unresolved, decides whether
 * there is still something to close. Received messages, address polls and mode changes keep their
 * own fields in the same record.
 */
#include "core/link_reports.h"

#include <algorithm>

#include "core/services.h"

namespace kl {

namespace {

double now(TerminalState& ts) {
  return ts.devices.monotonicSeconds();
}

void report(TerminalState& ts, const LinkEvent& event) {
  ts.events->record(event);
}

// The message being sent, as it was when it started.
MessagePlace messagePlace(const TerminalState& ts) {
  const RecordKeeping& keeping = ts.recordKeeping;
  return MessagePlace{.message = keeping.message,
                      .packets = keeping.packets,
                      .toAddress = keeping.toAddress,
                      .broadcast = keeping.broadcast,
                      .telemetry = keeping.telemetry};
}

// The packet in flight has its outcome: a status, the time-out, or none.
void closePacket(TerminalState& ts, const LinkEvent& event) {
  // Clearing the record before reporting is harmless because callers have already copied its
  // values into the event. Zero in openPacket means no packet is in flight, so a later
  // recordSendEnded reports nothing.
  ts.recordKeeping.openPacket = 0;
  ts.recordKeeping.attempts = 0;
  ts.recordKeeping.leadBytesWritten = 0;
  report(ts, event);
}

// A packet none of whose lead bytes the port took never went out, whatever ended it.
NoStatus notSent(TerminalState& ts) {
  return NoStatus{.at = now(ts),
                  .place = messagePlace(ts),
                  .packet = ts.recordKeeping.openPacket,
                  .reason = NoStatusReason::portNotOpen};
}

void noteModesReported(RecordKeeping& keeping, int toAddress, bool broadcast, bool telemetry) {
  keeping.modesReported = true;
  keeping.reportedToAddress = toAddress;
  keeping.reportedBroadcast = broadcast;
  keeping.reportedTelemetry = telemetry;
}

}  // namespace

void recordSession(TerminalState& ts, SessionMode mode, SettingsSource settings) {
  const SessionStarted event{.at = now(ts),
                             .mode = mode,
                             .settings = settings,
                             .portName = ts.comPort,
                             .path = ts.devices.portPath(ts.comPort),
                             .device = ts.devices.portDevice(ts.comPort),
                             .baud = ts.baudRate,
                             .toAddress = ts.toAddress,
                             .broadcast = ts.broadcastMode == 1,
                             .telemetry = ts.telemetryMode == 1};
  report(ts, event);
  // Noting the session's modes as reported keeps the next recordModes quiet unless something has
  // changed since.
  noteModesReported(ts.recordKeeping, event.toAddress, event.broadcast, event.telemetry);
}

void recordMessage(TerminalState& ts) {
  // This must come first: the closing event takes its place from recordKeeping, which still
  // describes the previous message. Once the fields below are overwritten, the old packet would be
  // reported under the new message's number.
  recordSendEnded(ts, NoStatusReason::restart);
  RecordKeeping& keeping = ts.recordKeeping;
  keeping.messagesStarted += 1;
  keeping.message = keeping.messagesStarted;
  keeping.packets = ts.packetCount;
  keeping.broadcast = ts.broadcastMode == 1;
  // A broadcast has no single addressee, so the place carries 0 whatever ts.toAddress holds.
  keeping.toAddress = keeping.broadcast ? 0 : ts.toAddress;
  keeping.telemetry = ts.telemetryMode == 1;
  report(ts, MessageStarted{.at = now(ts), .place = messagePlace(ts), .text = ts.lastMessage});
}

void recordLeadByte(TerminalState& ts, bool written) {
  RecordKeeping& keeping = ts.recordKeeping;
  // A handshake that an incoming block cut short starts again for the same packet.
  if (keeping.openPacket != ts.sendIndex) {
    keeping.openPacket = ts.sendIndex;
    keeping.attempts = 0;
    keeping.leadBytesWritten = 0;
  }
  // Every try counts here, but only those the port took count in leadBytesWritten. One refused try
  // followed by two written ones gives attempts 3 and leadBytesWritten 2, with firstLeadAt taken
  // at the second try.
  keeping.attempts += 1;
  if (!written) return;
  if (keeping.leadBytesWritten == 0) keeping.firstLeadAt = now(ts);
  keeping.leadBytesWritten += 1;
}

void recordPacketSent(TerminalState& ts) {
  RecordKeeping& keeping = ts.recordKeeping;
  // One clock reading serves both as the event's time and as the start of the status time. The
  // packet stays open, since its outcome is not known yet.
  keeping.writtenAt = now(ts);
  report(ts, PacketSent{.at = keeping.writtenAt,
                        .place = messagePlace(ts),
                        .packet = ts.sendIndex,
                        .number = ts.nextPacketNumber,
                        .attempts = keeping.attempts,
                        .firstLeadAt = keeping.firstLeadAt,
                        .unansweredSince = keeping.leadBytesWritten > 1
                                               ? std::optional<double>{keeping.firstLeadAt}
                                               : std::nullopt});
}

void recordTimeOut(TerminalState& ts) {
  const RecordKeeping& keeping = ts.recordKeeping;
  // With no lead byte taken by the port there was nothing for the unit to answer, so the outcome
  // is portNotOpen instead of a time-out.
  if (keeping.leadBytesWritten == 0) {
    closePacket(ts, notSent(ts));
    return;
  }
  closePacket(ts, TimedOut{.at = now(ts),
                           .place = messagePlace(ts),
                           .packet = ts.sendIndex,
                           .attempts = keeping.attempts,
                           .firstLeadAt = keeping.firstLeadAt});
}

void recordFirstByteRead(TerminalState& ts) {
  ts.recordKeeping.firstByteAt = now(ts);
}

void recordStatus(TerminalState& ts, uint8_t code) {
  const RecordKeeping& keeping = ts.recordKeeping;
  const StatusReceived event{
      .at = now(ts),
      .place = messagePlace(ts),
      .packet = ts.sendIndex,
      .code = code,
      .text = ts.statusText,
      .milliseconds = std::max(0.0, (keeping.firstByteAt - keeping.writtenAt) * 1000)};
  // A code the decoder does not know leaves the packet in flight.
  if (event.text.empty()) {
    report(ts, event);
    return;
  }
  closePacket(ts, event);
}

void recordSendEnded(TerminalState& ts, NoStatusReason why) {
  // Copied because closePacket zeroes the field. A second call finds 0 and returns, so callers may
  // end a send without checking whether a packet is open.
  const int packet = ts.recordKeeping.openPacket;
  if (packet == 0) return;
  if (ts.recordKeeping.leadBytesWritten == 0) {
    closePacket(ts, notSent(ts));
    return;
  }
  closePacket(ts,
              NoStatus{.at = now(ts), .place = messagePlace(ts), .packet = packet, .reason = why});
}

void recordIncomingPacket(TerminalState& ts, const IncomingHeader& header) {
  RecordKeeping& keeping = ts.recordKeeping;
  if (header.opensMessage) {
    keeping.rxPackets = 1;
    keeping.rxFrom = header.from;
    keeping.rxTo = header.to;
  } else {
    // A continuing packet only raises the count; the sender and addressee stay those of the packet
    // that opened the message.
    keeping.rxPackets += 1;
  }
}

void recordReceived(TerminalState& ts) {
  RecordKeeping& keeping = ts.recordKeeping;
  report(ts, MessageReceived{.at = now(ts),
                             .from = keeping.rxFrom,
                             .toAddress = keeping.rxTo,
                             .text = ts.rxMessageText,
                             .packets = keeping.rxPackets});
  keeping.rxPackets = 0;
}

void recordLost(TerminalState& ts, int kind, std::string_view shown) {
  report(ts, PacketLost{.at = now(ts), .kind = kind, .text = std::string{shown}});
}

void recordUnitTest(TerminalState& ts, UnitTestKind test, std::string_view outcome) {
  // The outcome starts empty and stays so when the shown text is empty or all spaces, since both
  // searches then return npos. Otherwise the outer spaces are cut: "  OK " has first 2 and last 3,
  // so substr(2, 2) leaves "OK".
  UnitTestEnded event{.at = now(ts), .test = test, .outcome = {}, .reply = ts.replyText};
  const size_t first = outcome.find_first_not_of(' ');
  const size_t last = outcome.find_last_not_of(' ');
  if (first != std::string_view::npos) event.outcome = outcome.substr(first, last - first + 1);
  report(ts, event);
}

void recordReset(TerminalState& ts) {
  report(ts, ResetSent{.at = now(ts)});
}

void recordNodeAddressSent(TerminalState& ts, int address) {
  report(ts, NodeAddressSet{.at = now(ts), .result = NodeAddressResult::sent, .address = address});
}

void recordNodeAddressNotChanged(TerminalState& ts) {
  report(ts, NodeAddressSet{.at = now(ts), .result = NodeAddressResult::notChanged, .address = 0});
}

void notePollTry(TerminalState& ts) {
  ts.recordKeeping.pollTries += 1;
}

void recordUnitAddress(TerminalState& ts) {
  report(ts, UnitAddressFound{
                 .at = now(ts), .address = ts.myAddress, .tries = ts.recordKeeping.pollTries});
  // Reset only after the event has read it, so that the next poll counts its tries from zero.
  ts.recordKeeping.pollTries = 0;
}

void recordModes(TerminalState& ts) {
  RecordKeeping& keeping = ts.recordKeeping;
  const bool broadcast = ts.broadcastMode == 1;
  const bool telemetry = ts.telemetryMode == 1;
  // Until something has been reported, modesReported is false and the first call goes through,
  // whatever the stored values happen to be.
  if (keeping.modesReported && keeping.reportedToAddress == ts.toAddress &&
      keeping.reportedBroadcast == broadcast && keeping.reportedTelemetry == telemetry) {
    return;
  }
  noteModesReported(keeping, ts.toAddress, broadcast, telemetry);
  report(ts, ModeChanged{.at = now(ts),
                         .toAddress = ts.toAddress,
                         .broadcast = broadcast,
                         .telemetry = telemetry});
}

}  // namespace kl
