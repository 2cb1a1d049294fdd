// What the link events need to remember between the operations that report them: the number of
// the message being sent, the packet whose lead byte is out, the clock readings a status time is
// made of, and the incoming message being gathered. Kept in the terminal state; nothing else
// reads it.
#pragma once

namespace kl {

struct RecordKeeping {
  int messagesStarted = 0;

  // The message being sent, as it was when it started.
  int message = 0;
  int packets = 0;
  int toAddress = 0;
  bool broadcast = false;
  bool telemetry = false;

  // The packet whose lead byte has gone out and whose outcome (a status, the time-out, or none)
  // is still to come; 0 when there is none.
  int openPacket = 0;
  int attempts = 0;
  int leadBytesWritten = 0;  // of those attempts, the lead bytes the port took
  double firstLeadAt = 0;    // the first of them
  double writtenAt = 0;      // the write of the packet's bytes after the AddressAck
  double firstByteAt = 0;    // the read that brought the first byte of the block being gathered

  int pollTries = 0;

  // The incoming message being gathered: its packets so far and the addresses of its first.
  int rxPackets = 0;
  int rxFrom = 0;
  int rxTo = 0;

  // The modes last reported, so that only a change is.
  bool modesReported = false;
  int reportedToAddress = 0;
  bool reportedBroadcast = false;
  bool reportedTelemetry = false;
};

}  // namespace kl
