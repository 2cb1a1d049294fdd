// The byte layouts spoken with the local unit, as pure functions on byte strings: the one place
// where positions, values and lengths on the line are written down, for the terminal and klsim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

using Bytes = std::string;

// Message text travels as STX + text + ETX.
inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;

inline constexpr char kAddressPollCode = '1';
inline constexpr char kBatteryTestCode = '2';
inline constexpr char kSelfTestCode = '3';
inline constexpr char kSetAddressCode = '4';
inline constexpr char kResetCode = '0';

// Node addresses; 0 is an address not learned yet, and the broadcast byte addresses every unit.
inline constexpr int kLowestNodeAddress = 1;
inline constexpr int kHighestNodeAddress = 15;
inline constexpr uint8_t kBroadcastByte = 0x00;

// Data packets number 1 to 7 in turn; in telemetry mode every packet carries 8.
inline constexpr int kFirstPacketNumber = 1;
inline constexpr int kLastPacketNumber = 7;
inline constexpr int kTelemetryPacketNumber = 8;
// The number after `number` once its status reply is decoded: 7 wraps to 1 (8 becomes 9).
int packetNumberAfter(int number);

// Every frame to the unit begins with lead byte, number byte and count byte (counted from 0).
inline constexpr size_t kLeadByteAt = 0;
inline constexpr size_t kNumberByteAt = 1;
inline constexpr size_t kCountByteAt = 2;
inline constexpr size_t kHeaderLength = 3;
inline constexpr size_t kPacketTextLimit = 32;
inline constexpr size_t kLongestDataPacket = kHeaderLength + kPacketTextLimit;

// How long the terminal waits for the unit: the echo of a lead byte, then each command's reply.
inline constexpr float kAddressAckWait = 0.5f;
inline constexpr float kAddressPollWait = 0.5f;
inline constexpr float kBatteryTestWait = 1.0f;
inline constexpr float kSelfTestWait = 2.0f;
inline constexpr float kSetAddressWait = 1.0f;

// Destination in the high four bits, source in the low four bits.
uint8_t makeAddressByte(int destination, int source);
int destinationOf(uint8_t addressByte);
int sourceOf(uint8_t addressByte);

// RFTST.CFG keeps a TO address as the character of code 48 + the address (12 is "<").
char addressCharFor(int address);
int addressFromChar(char character);
// Lead byte, packet number AND 0x0F, count, packet text.
Bytes buildDataPacket(uint8_t leadByte, int packetNumber, std::string_view packetText);
// Lead byte, 0x00, count 1 (2 with an argument), code, argument.
Bytes buildCommandFrame(uint8_t leadByte, char code);
Bytes buildCommandFrame(uint8_t leadByte, char code, uint8_t argument);
// Exactly one byte equal to the lead byte just written.
bool isAddressAck(std::string_view block, uint8_t leadByte);

// The packet texts of a message: STX and ETX around it, cut into texts of at most 32 bytes. A
// message of 30 bytes or fewer goes in one; a longer one fills the first with STX and 31 bytes,
// the middle ones with 32, and ends with the rest and ETX.
std::vector<Bytes> cutIntoPacketTexts(std::string_view message);

// StatusReply: an address byte, the number of the packet it reports on, the status code.
inline constexpr size_t kStatusReplyLength = 3;
inline constexpr size_t kStatusCodeAt = 2;
inline constexpr uint8_t kStatusRemoteTookRetriesFirst = 0xE1;  // "RX OK ON 1"
inline constexpr uint8_t kStatusRemoteTookRetriesLast = 0xE9;   // "RX OK ON 9"
inline constexpr uint8_t kStatusRxOk = 0xEE;
inline constexpr uint8_t kStatusLinkFault = 0xDD;  // also the end of a broadcast
// "RX OK ON n" reports n retries, 1 to 9.
inline constexpr int kMostRetriesReported =
    kStatusRemoteTookRetriesLast - kStatusRemoteTookRetriesFirst + 1;

inline constexpr std::string_view kRxOkText = "RX OK";
inline constexpr std::string_view kBroadcastFinishedText = "BROADCAST FINISHED";
inline constexpr std::string_view kRemoteFaultText = "RF LINK FAULT (REMOTE)";
inline constexpr std::string_view kLinkFaultText = "RF LINK FAULT";

Bytes buildStatusReply(uint8_t addressByte, int packetNumber, uint8_t statusCode);
// Exactly three bytes whose second is `packetNumber`: the status of that packet.
bool isStatusReplyTo(std::string_view block, int packetNumber);
// The status text the terminal shows for a status code; empty for a code it does not know. A
// fault (0xDD) reads "BROADCAST FINISHED" in broadcast mode, else "RF LINK FAULT (REMOTE)" when
// the low half of the address byte names the TO unit, else "RF LINK FAULT".
Bytes statusTextFor(uint8_t statusCode, uint8_t addressByte, bool broadcastMode, int toAddress);
// The other way: the status code that shows `statusText`; none for a text no code shows.
std::optional<uint8_t> statusCodeFor(std::string_view statusText);
// What the terminal shows for a packet the remote unit took after `retries` retries (0..9):
// "RX OK" at once, "RX OK ON n" after n.
std::string_view rxOkText(int retries);

// TestReply: the command's lead byte, the lead byte again (battery test) or 0x00 (self test),
// two bytes the terminal does not examine, and the result.
inline constexpr size_t kTestReplyLength = 5;
inline constexpr size_t kTestResultAt = 4;
inline constexpr char kBatteryOkResult = '2';
inline constexpr char kBatteryLowResult = '1';
inline constexpr char kSelfTestPassedResult = '4';
inline constexpr char kSelfTestFailedResult = '3';

enum class TestOutcome { good, bad, invalid };

// The reply to the battery test or the self test (`testCode`) sent with `leadByte`: battery OK
// or test passed is good, low battery or test failed is bad, anything else is invalid.
TestOutcome readTestReply(std::string_view block, char testCode, uint8_t leadByte);
// Whether `block` has the shape of that reply (its length and first two bytes), whatever its
// result.
bool isTestReplyTo(std::string_view block, char testCode, uint8_t leadByte);
// That reply as the unit gives it; bytes 3 and 4 are the unit's own.
Bytes buildTestReply(char testCode, uint8_t leadByte, bool good, uint8_t third, uint8_t fourth);

// AddressReply: 00, the unit's address in both halves, 00, "1", "5".
Bytes buildAddressReply(int address);
// The address carried by an AddressReply: the low four bits of the byte three positions before
// the first "5", when that "5" stands at position 5 or later; 0 otherwise.
int unitAddressFromReply(std::string_view block);

// At least 4 bytes, addressed to myAddress (or broadcast), count byte = length - 3.
bool acceptIncomingPacket(std::string_view block, int myAddress);
// What the header of an accepted incoming packet says: its source, its destination (0 for a
// broadcast) and whether its text opens a message with STX.
struct IncomingHeader {
  int from = 0;
  int to = 0;
  bool opensMessage = false;
};
IncomingHeader readIncomingHeader(std::string_view block);

// Cutting bytes held from the line into frames by what frames say about themselves.
struct FrameExpectation {
  bool statusAwaited = false;  // a data packet waits for its status reply
  int packetNumber = 0;        // the number that status reply carries
  int myAddress = 0;
  bool messageOpen = false;  // an incoming message has begun: its next packet has no STX
  bool anyAddress = false;   // the terminal's own address is not known: any destination counts
};

struct HeldFrame {
  enum class Kind {
    whole,       // bytes start .. start + length are a frame
    incomplete,  // a frame begins at start, and its count asks for more bytes than are held
    none,        // no frame begins anywhere in the held bytes
  };
  Kind kind = Kind::none;
  size_t start = 0;  // the bytes in front of it are noise
  size_t length = 0;
};

// The first frame in `held`. Bytes that are one frame as they stand (a status reply to the
// packet in flight, an acceptable incoming packet) are that frame. Otherwise, at each position:
// while a status is awaited, a status reply to that packet with a status code the terminal
// knows, followed by the end of the held bytes or by what may begin a frame (after other bytes:
// by an incoming packet header); then an incoming data packet header (addressed here, count 1 to
// 32, STX first unless a message is open) whose text, once all held, is 32 bytes long or ends in
// ETX, as every packet text of a message does. Noise is easily taken for three bytes, hardly for
// a whole packet.
HeldFrame findHeldFrame(std::string_view held, const FrameExpectation& expectation);

}  // namespace kl
