/*
 * Acts as the local unit at the far end of the virtual serial link. The constructor hooks hear to
 * the port's write callback, so what the program writes arrives there, is sorted into lead byte,
 * data packet or command frame, recorded, and answered as the fields ask. Since pendingLead_
 * carries over from one write to the next, the order of writes decides how a frame is read.
 */
#include "support/scripted_unit.h"

#include "link/codec.h"

namespace kl::test {

ScriptedUnit::ScriptedUnit(VirtualDevices& devices) : dev(devices) {
  dev.onWrite = [this](std::string_view bytes) { hear(bytes); };
}

void ScriptedUnit::hear(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };

  if (bytes.size() == 1) {
    ++leadBytes;
    pendingLead_ = byte(0);
    if (acknowledge) dev.deliver(bytes, ackDelay);
    return;
  }
  // The second byte must equal the text length: a frame of 5 bytes with 3 there passes, since 5 -
  // 2 = 3. Other frames fall through and count as commands.
  if (pendingLead_ && bytes.size() >= 2 && byte(1) == bytes.size() - 2) {
    const uint8_t lead = *pendingLead_;
    pendingLead_.reset();
    packetNumbers.push_back(byte(0));
    packetTexts.emplace_back(bytes.substr(2));
    if (statusCode) {
      const uint8_t first = statusFirstByte.value_or(lead);
      dev.deliver(std::string{static_cast<char>(first), bytes[0], static_cast<char>(*statusCode)},
                  statusDelay);
    }
    if (echoFrom) {
      const std::string text = alterEcho ? alterEcho(packetTexts.back()) : packetTexts.back();
      if (!text.empty()) {
        const auto header = static_cast<char>(makeAddressByte(address, *echoFrom));
        dev.deliver(std::string{header, '\x01', static_cast<char>(text.size())} + text, echoDelay);
      }
    }
    return;
  }
  pendingLead_.reset();
  commands.emplace_back(bytes);
  if (bytes.size() < 4 || byte(1) != 0) return;
  const char code = bytes[3];
  const char unit = bytes[0];
  if (code == kAddressPollCode) {
    ++polls;
    if (answerPoll) {
      dev.deliver(std::string{'\x00', static_cast<char>(address), '\x00', '\x00', '5'}, pollDelay);
    }
  } else if (code == kBatteryTestCode && batteryResult) {
    dev.deliver(std::string{unit, unit, '\x00', '\x00', *batteryResult}, testDelay);
  } else if (code == kSelfTestCode && selfTestResult) {
    dev.deliver(std::string{unit, '\x00', '\x00', '\x00', *selfTestResult}, testDelay);
  } else if (code == kSetAddressCode && bytes.size() == 5) {
    address = byte(4);
  }
}

}  // namespace kl::test
