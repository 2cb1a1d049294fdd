// A scripted local unit on the virtual serial link: it echoes lead bytes, answers data packets
// with a status reply, the address poll with an address reply and the tests with test replies,
// each after a delay in virtual time. Tests change its fields to script other behaviour.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/virtual_devices.h"

namespace kl::test {

struct ScriptedUnit {
  explicit ScriptedUnit(VirtualDevices& dev);

  VirtualDevices& dev;
  int address = 5;  // the unit's own node address, reported to the poll

  // Lead bytes of data packets.
  bool acknowledge = true;
  double ackDelay = 0.01;
  int leadBytes = 0;

  // Status replies to data packets: byte 1, the packet number received, statusCode.
  std::optional<uint8_t> statusCode = 0xEE;
  std::optional<uint8_t> statusFirstByte;  // default: the data packet's lead byte
  double statusDelay = 0.05;
  std::vector<std::string> packetTexts;  // texts of the data packets received
  std::vector<int> packetNumbers;

  // A far end that sends every message back: each data packet's text comes back as an incoming
  // packet from `echoFrom`, `echoDelay` after the packet. `alterEcho` may change the text; an
  // empty text sends nothing back.
  std::optional<int> echoFrom;
  double echoDelay = 0.3;
  std::function<std::string(const std::string& text)> alterEcho;

  // The address poll: a five-byte reply carrying `address` at position 2.
  bool answerPoll = true;
  double pollDelay = 0.05;
  int polls = 0;

  // Battery test and self test replies: the result digit, or no reply.
  std::optional<char> batteryResult = '2';
  std::optional<char> selfTestResult = '4';
  double testDelay = 0.2;
  std::vector<std::string> commands;  // every command frame received

 private:
  void hear(std::string_view bytes);
  std::optional<uint8_t> pendingLead_;
};

}  // namespace kl::test
