// The operations' one-line reports of what happened on the link: each builds a link event from
// the terminal state (and the few values the caller has in hand) and hands it to the device
// services. The numbers an event carries across operations (the message number, the lead-byte
// attempts, the clock readings of a status time) are kept in ts.recordKeeping.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/terminal_state.h"
#include "device/link_event.h"

namespace kl {

// The session begins: the settings it runs with. `mode` is "interactive" or "range test";
// `settings` says where they came from ("RFTST.CFG", "defaults", "set-up screen").
void recordSession(TerminalState& ts, std::string_view mode, std::string_view settings);

// The packetizer has cut a message into the packet slots; ts.lastMessage holds its text.
void recordMessage(TerminalState& ts);
// The sender has written the lead byte of packet sendIndex.
void recordLeadByte(TerminalState& ts);
// The sender has written the rest of the packet after the AddressAck; the status time runs from
// here.
void recordPacketSent(TerminalState& ts);
// The sender gave up: the unit never echoed the lead byte.
void recordTimeOut(TerminalState& ts);
// The reply reader is about to read the first bytes of a new block.
void recordFirstByteRead(TerminalState& ts);
// The decoder has set statusText from the reply's status `code`.
void recordStatus(TerminalState& ts, uint8_t code);
// The message being sent ends before its packet in flight had a status: `why` is "esc",
// "telemetry", "restart", "status time-out" or "exit". Nothing when no packet is waiting.
void recordSendEnded(TerminalState& ts, std::string_view why);

// The incoming-message handler has accepted the block in replyText.
void recordIncomingPacket(TerminalState& ts);
// A whole message has arrived: rxMessageText, its ETX taken off.
void recordReceived(TerminalState& ts);
// A lost-packet report as shown (" PACKET LOST @ 2 "): its kind is the digit it shows.
void recordLost(TerminalState& ts, std::string_view report);

// A battery test ("battery") or self test ("self test") has its outcome, as shown; the reply is
// replyText.
void recordUnitTest(TerminalState& ts, std::string_view test, std::string_view outcome);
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
