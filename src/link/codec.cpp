#include "link/codec.h"

namespace kl {

namespace {
uint8_t byteAt(std::string_view block, size_t position) {
  return static_cast<uint8_t>(block[position - 1]);
}
}  // namespace

uint8_t makeAddressByte(int destination, int source) {
  return static_cast<uint8_t>((destination * 16 + source) & 0xFF);
}

Bytes buildDataPacket(uint8_t leadByte, int packetNumber, std::string_view packetText) {
  Bytes frame;
  frame.reserve(3 + packetText.size());
  frame += static_cast<char>(leadByte);
  frame += static_cast<char>(packetNumber & 0x0F);
  frame += static_cast<char>(packetText.size() & 0xFF);
  frame += packetText;
  return frame;
}

Bytes buildCommandFrame(uint8_t leadByte, char code) {
  return Bytes{static_cast<char>(leadByte), '\x00', '\x01', code};
}

Bytes buildCommandFrame(uint8_t leadByte, char code, uint8_t argument) {
  return Bytes{static_cast<char>(leadByte), '\x00', '\x02', code, static_cast<char>(argument)};
}

bool isAddressAck(std::string_view block, uint8_t leadByte) {
  return block.size() == 1 && byteAt(block, 1) == leadByte;
}

bool acceptIncomingPacket(std::string_view block, int myAddress) {
  if (block.size() < 4) return false;
  const uint8_t address = byteAt(block, 1);
  const bool addressedHere = (address >> 4) == myAddress || address == kBroadcastByte;
  return addressedHere && byteAt(block, 3) == block.size() - 3;
}

int unitAddressFromReply(std::string_view block) {
  const size_t five = block.find('5');
  if (five == std::string_view::npos) return 0;
  const size_t position = five + 1;
  if (position < 5) return 0;
  return byteAt(block, position - 3) & 0x0F;
}

}  // namespace kl
