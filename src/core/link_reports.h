// The operations' one-line reports of what happened on the link: each builds a link event from
// the terminal state and the values the caller has in hand, and hands it to the terminal's event
// sink. The numbers an event carries across operations (the message number, the lead-byte
// attempts, the clock readings of a status time) are kept in ts.recordKeeping.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/terminal_state.h"
#include "link/codec.h"
#include "record/link_event.h"

namespace kl {

// The session begins: the settings it runs with and where they came from.
void recordSession(TerminalState& ts, SessionMode mode, SettingsSource settings);

// The packetizer has cut a message into the packet slots; ts.lastMessage holds its text.
void recordMessage(TerminalState& ts);
// The sender has written the lead byte of packet sendIndex; `written`: the port took it.
void recordLeadByte(TerminalState& ts, bool written = true);
// The sender has written the rest of the packet after the AddressAck; the status time runs from
// here.
void recordPacketSent(TerminalState& ts);
// The sender gave up: the unit never echoed the lead byte, or the port took none of them (the
// packet then never went out).
void recordTimeOut(TerminalState& ts);
// The reply reader is about to read the first bytes of a new block.
void recordFirstByteRead(TerminalState& ts);
// The decoder has set statusText from the reply's status `code`.
void recordStatus(TerminalState& ts, uint8_t code);
// The message being sent ends before its packet in flight had a status. Nothing when no packet
// is waiting.
void recordSendEnded(TerminalState& ts, NoStatusReason why);

// The incoming-message handler has accepted a block whose header says `header`.
void recordIncomingPacket(TerminalState& ts, const IncomingHeader& header);
// A whole message has arrived: rxMessageText, its ETX taken off.
void recordReceived(TerminalState& ts);
// A lost-packet report of `kind` (1, 2 or 3) as shown.
void recordLost(TerminalState& ts, int kind, std::string_view report);

// A unit test has its outcome, as shown; the reply is replyText.
void recordUnitTest(TerminalState& ts, UnitTestKind test, std::string_view outcome);
void recordReset(TerminalState& ts);
// The set-address command went out with `address`; or the operator left the address as it was.
void recordNodeAddressSent(TerminalState& ts, int address);
void recordNodeAddressNotChanged(TerminalState& ts);
// One try of the address poll; the poll's result (myAddress) once it returns.
void notePollTry(TerminalState& ts);
void recordUnitAddress(TerminalState& ts);
// Broadcast, telemetry and the TO address, when they differ from what was last reported.
void recordModes(TerminalState& ts);

}  // namespace kl
