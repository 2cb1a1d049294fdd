#include "link/codec.h"

#include <array>
#include <utility>

#include "device/bytes.h"

namespace kl {

namespace {

// The status codes of packets the remote unit took, by the number of retries it needed.
constexpr std::array<std::pair<uint8_t, std::string_view>, kMostRetriesReported + 1> kRxOkCodes{{
    {kStatusRxOk, kRxOkText},
    {0xE1, "RX OK ON 1"},
    {0xE2, "RX OK ON 2"},
    {0xE3, "RX OK ON 3"},
    {0xE4, "RX OK ON 4"},
    {0xE5, "RX OK ON 5"},
    {0xE6, "RX OK ON 6"},
    {0xE7, "RX OK ON 7"},
    {0xE8, "RX OK ON 8"},
    {0xE9, "RX OK ON 9"},
}};

// What tells the two test replies apart.
struct TestLayout {
  uint8_t secondByte;
  char goodResult;
  char badResult;
};

std::optional<TestLayout> testLayout(char testCode, uint8_t leadByte) {
  if (testCode == kBatteryTestCode)
    return TestLayout{leadByte, kBatteryOkResult, kBatteryLowResult};
  if (testCode == kSelfTestCode)
    return TestLayout{0x00, kSelfTestPassedResult, kSelfTestFailedResult};
  return std::nullopt;
}

bool addressedTo(uint8_t addressByte, int myAddress) {
  return destinationOf(addressByte) == myAddress || addressByte == kBroadcastByte;
}

bool addressedTo(uint8_t addressByte, const FrameExpectation& expectation) {
  return expectation.anyAddress || addressedTo(addressByte, expectation.myAddress);
}

// The length of the incoming data packet whose header begins `bytes`, or 0 when no header the
// expectation allows begins there. Byte 4 is only looked at once it is held.
size_t incomingPacketLengthAt(std::string_view bytes, const FrameExpectation& expectation) {
  if (bytes.size() < kHeaderLength) return 0;
  if (!addressedTo(byteAt(bytes, kLeadByteAt), expectation)) return 0;
  const uint8_t count = byteAt(bytes, kCountByteAt);
  if (count < 1 || count > kPacketTextLimit) return 0;
  if (!expectation.messageOpen && bytes.size() > kHeaderLength && bytes[kHeaderLength] != kStx) {
    return 0;
  }
  return kHeaderLength + count;
}

bool isKnownStatusCode(uint8_t code) {
  return !statusTextFor(code, 0, false, 0).empty();
}

// Every packet text of a message is 32 bytes long or its last, which ends with ETX.
bool isWholePacketText(std::string_view packet) {
  return packet.size() == kPacketTextLimit || packet.back() == kEtx;
}

// A status reply to the packet in flight begins `bytes`, by a status code the terminal knows.
bool statusReplyAt(std::string_view bytes, const FrameExpectation& expectation) {
  return expectation.statusAwaited && bytes.size() >= kStatusReplyLength &&
         byteAt(bytes, kNumberByteAt) == expectation.packetNumber &&
         isKnownStatusCode(byteAt(bytes, kStatusCodeAt));
}

// Whether a frame may begin at `bytes`, as far as they are held: an incoming packet header (its
// STX aside, as the frame before may open a message) or a status reply.
bool mayBeginFrame(std::string_view bytes, const FrameExpectation& expectation) {
  if (bytes.empty()) return true;
  if (addressedTo(byteAt(bytes, kLeadByteAt), expectation)) {
    if (bytes.size() <= kCountByteAt) return true;
    const uint8_t count = byteAt(bytes, kCountByteAt);
    if (count >= 1 && count <= kPacketTextLimit) return true;
  }
  return bytes.size() < kStatusReplyLength || statusReplyAt(bytes, expectation);
}

}  // namespace

int packetNumberAfter(int number) {
  const int next = number + 1;
  return next == kLastPacketNumber + 1 ? kFirstPacketNumber : next;
}

uint8_t makeAddressByte(int destination, int source) {
  return static_cast<uint8_t>((destination * 16 + source) & 0xFF);
}

int destinationOf(uint8_t addressByte) {
  return addressByte >> 4;
}

int sourceOf(uint8_t addressByte) {
  return addressByte & 0x0F;
}

char addressCharFor(int address) {
  return static_cast<char>(48 + address);
}

int addressFromChar(char character) {
  return static_cast<unsigned char>(character) - 48;
}

Bytes buildDataPacket(uint8_t leadByte, int packetNumber, std::string_view packetText) {
  Bytes frame;
  frame.reserve(kHeaderLength + packetText.size());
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
  return block.size() == 1 && byteAt(block, kLeadByteAt) == leadByte;
}

std::vector<Bytes> cutIntoPacketTexts(std::string_view message) {
  // The longest message that fits one packet text between STX and ETX, and the message bytes
  // after the STX of the first of several.
  constexpr size_t kSinglePacketMessage = kPacketTextLimit - 2;
  constexpr size_t kFirstPacketMessage = kPacketTextLimit - 1;
  if (message.size() <= kSinglePacketMessage) return {kStx + Bytes{message} + kEtx};
  std::vector<Bytes> texts{kStx + Bytes{message.substr(0, kFirstPacketMessage)}};
  std::string_view rest = message.substr(kFirstPacketMessage);
  while (rest.size() >= kPacketTextLimit) {
    texts.emplace_back(rest.substr(0, kPacketTextLimit));
    rest.remove_prefix(kPacketTextLimit);
  }
  texts.push_back(Bytes{rest} + kEtx);
  return texts;
}

Bytes buildStatusReply(uint8_t addressByte, int packetNumber, uint8_t statusCode) {
  return Bytes{static_cast<char>(addressByte), static_cast<char>(packetNumber),
               static_cast<char>(statusCode)};
}

bool isStatusReplyTo(std::string_view block, int packetNumber) {
  return block.size() == kStatusReplyLength && byteAt(block, kNumberByteAt) == packetNumber;
}

Bytes statusTextFor(uint8_t statusCode, uint8_t addressByte, bool broadcastMode, int toAddress) {
  for (const auto& [code, text] : kRxOkCodes) {
    if (code == statusCode) return Bytes{text};
  }
  if (statusCode != kStatusLinkFault) return {};
  if (broadcastMode) return Bytes{kBroadcastFinishedText};
  if (sourceOf(addressByte) == toAddress) return Bytes{kRemoteFaultText};
  // Neither half naming the TO unit is still a failed packet, never the previous status.
  return Bytes{kLinkFaultText};
}

std::optional<uint8_t> statusCodeFor(std::string_view statusText) {
  for (const auto& [code, text] : kRxOkCodes) {
    if (text == statusText) return code;
  }
  if (statusText == kBroadcastFinishedText || statusText == kRemoteFaultText ||
      statusText == kLinkFaultText) {
    return kStatusLinkFault;
  }
  return std::nullopt;
}

std::string_view rxOkText(int retries) {
  if (retries < 0 || retries > kMostRetriesReported) return {};
  return kRxOkCodes[static_cast<size_t>(retries)].second;
}

TestOutcome readTestReply(std::string_view block, char testCode, uint8_t leadByte) {
  const std::optional<TestLayout> layout = testLayout(testCode, leadByte);
  if (!layout || !isTestReplyTo(block, testCode, leadByte)) return TestOutcome::invalid;
  const char result = block[kTestResultAt];
  if (result == layout->goodResult) return TestOutcome::good;
  if (result == layout->badResult) return TestOutcome::bad;
  return TestOutcome::invalid;
}

bool isTestReplyTo(std::string_view block, char testCode, uint8_t leadByte) {
  const std::optional<TestLayout> layout = testLayout(testCode, leadByte);
  return layout && block.size() == kTestReplyLength && byteAt(block, 0) == leadByte &&
         byteAt(block, 1) == layout->secondByte;
}

Bytes buildTestReply(char testCode, uint8_t leadByte, bool good, uint8_t third, uint8_t fourth) {
  const TestLayout layout = testLayout(testCode, leadByte).value_or(TestLayout{0, 0, 0});
  return Bytes{static_cast<char>(leadByte), static_cast<char>(layout.secondByte),
               static_cast<char>(third), static_cast<char>(fourth),
               good ? layout.goodResult : layout.badResult};
}

Bytes buildAddressReply(int address) {
  const uint8_t both = makeAddressByte(address, address);
  return Bytes{'\x00', static_cast<char>(both), '\x00', kAddressPollCode, '5'};
}

int unitAddressFromReply(std::string_view block) {
  const size_t five = block.find('5');
  // The "5" must stand at position 5 or later (index 4), its address three places before it.
  if (five == std::string_view::npos || five < 4) return 0;
  return byteAt(block, five - 3) & 0x0F;
}

bool acceptIncomingPacket(std::string_view block, int myAddress) {
  if (block.size() < kHeaderLength + 1) return false;
  return addressedTo(byteAt(block, kLeadByteAt), myAddress) &&
         byteAt(block, kCountByteAt) == block.size() - kHeaderLength;
}

IncomingHeader readIncomingHeader(std::string_view block) {
  const uint8_t addressByte = byteAt(block, kLeadByteAt);
  return IncomingHeader{
      .from = sourceOf(addressByte),
      .to = destinationOf(addressByte),
      .opensMessage = block.size() > kHeaderLength && block[kHeaderLength] == kStx};
}

HeldFrame findHeldFrame(std::string_view held, const FrameExpectation& expectation) {
  if ((expectation.statusAwaited && isStatusReplyTo(held, expectation.packetNumber)) ||
      acceptIncomingPacket(held, expectation.myAddress) ||
      (expectation.anyAddress && incomingPacketLengthAt(held, expectation) == held.size())) {
    return HeldFrame{HeldFrame::Kind::whole, 0, held.size()};
  }
  // Noise can look like a frame, and three bytes are easily faked: a status reply must be
  // followed by the end of the held bytes or by what may begin a frame, and after other bytes
  // by the header of an incoming packet. An incoming packet must be whole by its own shape.
  for (size_t start = 0; start < held.size(); ++start) {
    const std::string_view rest = held.substr(start);
    if (statusReplyAt(rest, expectation)) {
      const std::string_view after = rest.substr(kStatusReplyLength);
      const bool followed = start == 0 ? mayBeginFrame(after, expectation)
                                       : incomingPacketLengthAt(after, expectation) != 0;
      if (followed) return HeldFrame{HeldFrame::Kind::whole, start, kStatusReplyLength};
    }
    const size_t packetLength = incomingPacketLengthAt(rest, expectation);
    if (packetLength == 0) continue;
    if (packetLength > rest.size()) {
      return HeldFrame{HeldFrame::Kind::incomplete, start, packetLength};
    }
    if (isWholePacketText(rest.substr(kHeaderLength, packetLength - kHeaderLength))) {
      return HeldFrame{HeldFrame::Kind::whole, start, packetLength};
    }
  }
  return HeldFrame{};
}

}  // namespace kl
