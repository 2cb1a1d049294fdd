// What happened on the link, as the operations that send, decode, reassemble and test report it
// through the device services. One plain record for every kind; each kind fills the fields its
// comment names and leaves the others at their defaults. The session log, the link statistics
// and the range test are all made from these, so a record never disagrees with the screen.
#pragma once

#include <cstdint>
#include <string>

namespace kl {

enum class EventKind : uint8_t {
  session,      // mode, portName, device, baud, toAddress, broadcast, telemetry, settings
  port,         // what: "opened", "failed", "lost", "reopened"; portName, device, reason
  unitAddress,  // address (0: none found), attempts (the poll tries)
  message,      // message, toAddress, broadcast, telemetry, text, packets
  packet,       // message, packet of packets, packetNumber, attempts (lead bytes until the echo)
  status,       // message, packet of packets, code, text ("" for a code the decoder does not
                // know: the packet stays in flight), milliseconds
  timeout,      // message, packet of packets, attempts: the unit never echoed the lead byte
  noStatus,     // message, packet of packets, what: why the message ended without a status
  received,     // from, toAddress, text, packets
  lost,         // code: the lost-packet kind 1, 2 or 3; text: the report shown
  unitTest,     // what: "battery" or "self test"; text: the outcome shown; bytes: the reply
  reset,        // (no fields)
  nodeAddress,  // what: "sent" or "not changed"; address
  mode,         // toAddress, broadcast, telemetry after a change
  end,          // code: the exit status
};

struct LinkEvent {
  EventKind kind = EventKind::session;
  // The device services' monotonic clock when it happened, in seconds.
  double at = 0;

  // The message this session has sent, counted from 1, and the packet of it (1 .. packets).
  int message = 0;
  int packet = 0;
  int packets = 0;
  int packetNumber = 0;  // the number byte the packet carried
  int attempts = 0;
  int code = 0;
  double milliseconds = 0;  // status time: the write after the AddressAck to the reply's first read

  // Addresses: the destination (the TO address, unless broadcast) and a received message's source.
  int toAddress = 0;
  int from = 0;
  int address = 0;
  bool broadcast = false;
  bool telemetry = false;

  std::string what;
  // Bytes of the screen's code page: message texts, status and outcome texts, reports.
  std::string text;
  std::string bytes;

  // The port and the session, in the system's own words (not code page bytes).
  std::string mode;
  std::string portName;
  std::string device;
  std::string baud;
  std::string settings;
  std::string reason;
};

}  // namespace kl
