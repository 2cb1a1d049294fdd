/*
 * Turns moments in the terminal's operations into link events, keeping in ts.recordKeeping what
 * must last from one call to the next. For a packet sent, the calls run recordLeadByte,
 * recordPacketSent, recordFirstByteRead, recordStatus, and the later ones use the attempt count
 * and clock readings the earlier ones left. openPacket is the packet in flight, 0 for none;
 * closePacket clears it, after which recordSendEnded has nothing to report. On the receiving side
 * recordIncomingPacket gathers what recordReceived reports.
 */
#include "record/link_events.h"

#include <algorithm>

#include "core/services.h"

namespace kl {

namespace {

LinkEvent eventNow(TerminalState& ts, EventKind kind) {
  LinkEvent event;
  event.kind = kind;
  event.at = ts.devices.monotonicSeconds();
  return event;
}

// An event about the message being sent and, when `packet` is set, its packet in flight.
LinkEvent messageEvent(TerminalState& ts, EventKind kind, int packet) {
  // The destination comes from the copy recordMessage took, not from the live settings, so
  // changing the address or a mode in mid-send does not alter where this message's events say it
  // went.
  const RecordKeeping& keeping = ts.recordKeeping;
  LinkEvent event = eventNow(ts, kind);
  event.message = keeping.message;
  event.packet = packet;
  event.packets = keeping.packets;
  event.toAddress = keeping.toAddress;
  event.broadcast = keeping.broadcast;
  event.telemetry = keeping.telemetry;
  return event;
}

// The packet in flight has its outcome: a status, the time-out, or none.
void closePacket(TerminalState& ts, LinkEvent event) {
  // The counter is cleared here, so a caller that reports attempts must have copied them into the
  // event already, as recordTimeOut does.
  ts.recordKeeping.openPacket = 0;
  ts.recordKeeping.attempts = 0;
  ts.devices.record(event);
}

}  // namespace

void recordSession(TerminalState& ts, std::string_view mode, std::string_view settings) {
  LinkEvent event = eventNow(ts, EventKind::session);
  event.mode = mode;
  event.settings = settings;
  event.portName = ts.comPort;
  event.baud = ts.baudRate;
  event.toAddress = ts.toAddress;
  event.broadcast = ts.broadcastMode == 1;
  event.telemetry = ts.telemetryMode == 1;
  ts.devices.record(event);
  RecordKeeping& keeping = ts.recordKeeping;
  // The session event has just stated the address and modes, so recordModes stays silent until one
  // of them differs.
  keeping.modesReported = true;
  keeping.reportedToAddress = ts.toAddress;
  keeping.reportedBroadcast = event.broadcast;
  keeping.reportedTelemetry = event.telemetry;
}

void recordMessage(TerminalState& ts) {
  // Must come first: it reports the previous message's open packet with the number and destination
  // that the lines below overwrite.
  recordSendEnded(ts, "restart");
  RecordKeeping& keeping = ts.recordKeeping;
  keeping.messagesStarted += 1;
  keeping.message = keeping.messagesStarted;
  keeping.packets = ts.packetCount;
  keeping.broadcast = ts.broadcastMode == 1;
  // A broadcast has no single addressee, so 0 is kept whatever ts.toAddress holds.
  keeping.toAddress = keeping.broadcast ? 0 : ts.toAddress;
  keeping.telemetry = ts.telemetryMode == 1;
  LinkEvent event = messageEvent(ts, EventKind::message, 0);
  event.text = ts.lastMessage;
  ts.devices.record(event);
}

void recordLeadByte(TerminalState& ts) {
  RecordKeeping& keeping = ts.recordKeeping;
  // A handshake that an incoming block cut short starts again for the same packet.
  if (keeping.openPacket != ts.sendIndex) {
    // Three lead bytes for packet 2 give attempts 1, 2 and 3; the first one for packet 3 starts
    // again at 1.
    keeping.openPacket = ts.sendIndex;
    keeping.attempts = 0;
  }
  keeping.attempts += 1;
}

void recordPacketSent(TerminalState& ts) {
  RecordKeeping& keeping = ts.recordKeeping;
  // One clock reading serves both the event and the start of the status time; it replaces the
  // later one messageEvent takes for itself.
  keeping.writtenAt = ts.devices.monotonicSeconds();
  LinkEvent event = messageEvent(ts, EventKind::packet, ts.sendIndex);
  event.at = keeping.writtenAt;
  event.packetNumber = ts.nextPacketNumber;
  event.attempts = keeping.attempts;
  ts.devices.record(event);
}

void recordTimeOut(TerminalState& ts) {
  LinkEvent event = messageEvent(ts, EventKind::timeout, ts.sendIndex);
  event.attempts = ts.recordKeeping.attempts;
  closePacket(ts, event);
}

void recordFirstByteRead(TerminalState& ts) {
  ts.recordKeeping.firstByteAt = ts.devices.monotonicSeconds();
}

void recordStatus(TerminalState& ts, uint8_t code) {
  const RecordKeeping& keeping = ts.recordKeeping;
  LinkEvent event = messageEvent(ts, EventKind::status, ts.sendIndex);
  event.code = code;
  event.text = ts.statusText;
  // Readings of 12.600 s written and 12.850 s first byte give 250 ms. If no block was read since
  // the packet was written, firstByteAt is the older and the result is held at 0.
  event.milliseconds = std::max(0.0, (keeping.firstByteAt - keeping.writtenAt) * 1000);
  // A code the decoder does not know leaves the packet in flight.
  if (event.text.empty()) {
    ts.devices.record(event);
    return;
  }
  closePacket(ts, event);
}

void recordSendEnded(TerminalState& ts, std::string_view why) {
  const int packet = ts.recordKeeping.openPacket;
  // Lets recordMessage call this before each message, whether or not a packet is waiting.
  if (packet == 0) return;
  LinkEvent event = messageEvent(ts, EventKind::noStatus, packet);
  event.what = why;
  closePacket(ts, event);
}

void recordIncomingPacket(TerminalState& ts) {
  RecordKeeping& keeping = ts.recordKeeping;
  const std::string_view block = ts.replyText;
  // The fourth byte is read next, so a shorter block is passed over and the count stays as it was.
  if (block.size() < 4) return;
  // An STX in fourth place marks a message's first block, which restarts the count and gives the
  // addresses; other blocks only add one.
  if (block[3] == kStx) {
    // Made unsigned before the shift, as a negative char would carry its sign into rxTo. 0x21
    // gives from 1, to 2.
    const auto addressByte = static_cast<uint8_t>(block[0]);
    keeping.rxPackets = 1;
    keeping.rxFrom = addressByte & 0x0F;
    keeping.rxTo = addressByte >> 4;
  } else {
    keeping.rxPackets += 1;
  }
}

void recordReceived(TerminalState& ts) {
  RecordKeeping& keeping = ts.recordKeeping;
  LinkEvent event = eventNow(ts, EventKind::received);
  event.from = keeping.rxFrom;
  event.toAddress = keeping.rxTo;
  event.text = ts.rxMessageText;
  event.packets = keeping.rxPackets;
  keeping.rxPackets = 0;
  ts.devices.record(event);
}

void recordLost(TerminalState& ts, std::string_view report) {
  LinkEvent event = eventNow(ts, EventKind::lost);
  // The first 1, 2 or 3 in the text is the kind, so " PACKET LOST @ 2 " gives 2; a report without
  // such a digit gets 0.
  const size_t digit = report.find_first_of("123");
  event.code = digit == std::string_view::npos ? 0 : report[digit] - '0';
  event.text = report;
  ts.devices.record(event);
}

void recordUnitTest(TerminalState& ts, std::string_view test, std::string_view outcome) {
  LinkEvent event = eventNow(ts, EventKind::unitTest);
  event.what = test;
  const size_t first = outcome.find_first_not_of(' ');
  const size_t last = outcome.find_last_not_of(' ');
  // Strips the padding on both sides: "  OK " has first 2 and last 3, so two characters are kept.
  // An outcome of blanks alone sets no text.
  if (first != std::string_view::npos) event.text = outcome.substr(first, last - first + 1);
  event.bytes = ts.replyText;
  ts.devices.record(event);
}

void recordReset(TerminalState& ts) {
  ts.devices.record(eventNow(ts, EventKind::reset));
}

void recordNodeAddressSent(TerminalState& ts, int address) {
  LinkEvent event = eventNow(ts, EventKind::nodeAddress);
  event.what = "sent";
  event.address = address;
  ts.devices.record(event);
}

void recordNodeAddressNotChanged(TerminalState& ts) {
  LinkEvent event = eventNow(ts, EventKind::nodeAddress);
  event.what = "not changed";
  ts.devices.record(event);
}

void notePollTry(TerminalState& ts) {
  ts.recordKeeping.pollTries += 1;
}

void recordUnitAddress(TerminalState& ts) {
  LinkEvent event = eventNow(ts, EventKind::unitAddress);
  event.address = ts.myAddress;
  event.attempts = ts.recordKeeping.pollTries;
  // Cleared only after the event has taken the count, so the next poll counts its own tries.
  ts.recordKeeping.pollTries = 0;
  ts.devices.record(event);
}

void recordModes(TerminalState& ts) {
  RecordKeeping& keeping = ts.recordKeeping;
  const bool broadcast = ts.broadcastMode == 1;
  const bool telemetry = ts.telemetryMode == 1;
  // Before anything was reported the remembered values mean nothing, so the event then goes out
  // whatever they hold.
  if (keeping.modesReported && keeping.reportedToAddress == ts.toAddress &&
      keeping.reportedBroadcast == broadcast && keeping.reportedTelemetry == telemetry) {
    return;
  }
  keeping.modesReported = true;
  keeping.reportedToAddress = ts.toAddress;
  keeping.reportedBroadcast = broadcast;
  keeping.reportedTelemetry = telemetry;
  LinkEvent event = eventNow(ts, EventKind::mode);
  event.toAddress = ts.toAddress;
  event.broadcast = broadcast;
  event.telemetry = telemetry;
  ts.devices.record(event);
}

}  // namespace kl
