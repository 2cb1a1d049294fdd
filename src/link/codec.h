// The byte layouts spoken with the local unit, as pure functions on byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kl {

using Bytes = std::string;

inline constexpr char ADDRESS_POLL_CODE = '1';
inline constexpr char BATTERY_TEST_CODE = '2';
inline constexpr char SELF_TEST_CODE = '3';
inline constexpr char SET_ADDRESS_CODE = '4';
inline constexpr char RESET_CODE = '0';

inline constexpr uint8_t kBroadcastByte = 0x00;
// Data packets number 1 to 7 in turn; in telemetry mode every packet carries 8.
inline constexpr int kTelemetryPacketNumber = 8;

inline constexpr uint8_t kStatusRemoteTookRetriesFirst = 0xE1;  // "RX OK ON 1"
inline constexpr uint8_t kStatusRemoteTookRetriesLast = 0xE9;   // "RX OK ON 9"
inline constexpr uint8_t kStatusRxOk = 0xEE;
inline constexpr uint8_t kStatusLinkFault = 0xDD;  // also the end of a broadcast

// Destination in the high four bits, source in the low four bits.
uint8_t makeAddressByte(int destination, int source);
// Lead byte, packet number AND 0x0F, count, packet text.
Bytes buildDataPacket(uint8_t leadByte, int packetNumber, std::string_view packetText);
// Lead byte, 0x00, count 1 (2 with an argument), code, argument.
Bytes buildCommandFrame(uint8_t leadByte, char code);
Bytes buildCommandFrame(uint8_t leadByte, char code, uint8_t argument);
// Exactly one byte equal to the lead byte just written.
bool isAddressAck(std::string_view block, uint8_t leadByte);
// At least 4 bytes, addressed to myAddress (or broadcast), count byte = length - 3.
bool acceptIncomingPacket(std::string_view block, int myAddress);
// The address carried by an AddressReply: the low four bits of the byte three positions before
// the first "5", when that "5" stands at position 5 or later; 0 otherwise.
int unitAddressFromReply(std::string_view block);

}  // namespace kl
