#include "link/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.h"

namespace kl {
namespace {

using test::bytes;

TEST(AddressByte, CarriesDestinationHighAndSourceLow) {
  EXPECT_EQ(makeAddressByte(2, 5), 0x25);
  EXPECT_EQ(makeAddressByte(2, 0), 0x20) << "myAddress not learned yet";
  EXPECT_EQ(makeAddressByte(3, 3), 0x33) << "the unit's own address in both halves";
  EXPECT_EQ(makeAddressByte(15, 15), 0xFF);
  EXPECT_EQ(makeAddressByte(0, 0), kBroadcastByte);
  EXPECT_EQ(makeAddressByte(16, 1), 0x01) << "reduced to its low 8 bits";
}

TEST(DataPacket, HeaderThenTheTextUnchanged) {
  EXPECT_EQ(buildDataPacket(0x25, 1, bytes({0x02, 'H', 'i', 0x03})),
            bytes({0x25, 0x01, 0x04, 0x02, 'H', 'i', 0x03}));
  EXPECT_EQ(buildDataPacket(0x00, 3, bytes({0x02, 0x03})), bytes({0x00, 0x03, 0x02, 0x02, 0x03}))
      << "broadcast lead byte";
}

TEST(DataPacket, AFullPacketTextGivesThirtyFiveBytesWithCount0x20) {
  const Bytes text = "\x02" + std::string(31, 'x');
  const Bytes frame = buildDataPacket(0x25, 2, text);
  ASSERT_EQ(frame.size(), 35u);
  EXPECT_EQ(static_cast<uint8_t>(frame[2]), 0x20);
  EXPECT_EQ(frame.substr(3), text);
}

TEST(DataPacket, ALastPacketOfOnlyEtx) {
  EXPECT_EQ(buildDataPacket(0x25, 4, bytes({0x03})), bytes({0x25, 0x04, 0x01, 0x03}));
}

TEST(DataPacket, TelemetryNumberAndTheLowFourBitsOfTheNumber) {
  EXPECT_EQ(static_cast<uint8_t>(buildDataPacket(0x25, 8, "\x02\x03")[1]), 0x08);
  EXPECT_EQ(static_cast<uint8_t>(buildDataPacket(0x25, 0x19, "\x02\x03")[1]), 0x09);
}

TEST(CommandFrame, ExamplesByteForByte) {
  EXPECT_EQ(buildCommandFrame(makeAddressByte(3, 3), BATTERY_TEST_CODE),
            bytes({0x33, 0x00, 0x01, 0x32}));
  EXPECT_EQ(buildCommandFrame(kBroadcastByte, SET_ADDRESS_CODE, 7),
            bytes({0x00, 0x00, 0x02, 0x34, 0x07}));
  EXPECT_EQ(buildCommandFrame(kBroadcastByte, ADDRESS_POLL_CODE), bytes({0x00, 0x00, 0x01, 0x31}));
  EXPECT_EQ(buildCommandFrame(0x55, SELF_TEST_CODE), bytes({0x55, 0x00, 0x01, 0x33}));
  EXPECT_EQ(buildCommandFrame(0x55, RESET_CODE), bytes({0x55, 0x00, 0x01, 0x30}));
  EXPECT_EQ(buildCommandFrame(kBroadcastByte, SET_ADDRESS_CODE, 0),
            bytes({0x00, 0x00, 0x02, 0x34, 0x00}))
      << "the argument is a plain byte, also when it is 0";
}

TEST(AddressAck, OnlyALoneByteEqualToTheLeadByte) {
  struct Case {
    Bytes block;
    uint8_t lead;
    bool ack;
  } cases[] = {
      {bytes({0x25}), 0x25, true},
      {bytes({0x00}), 0x00, true},
      {bytes({0x24}), 0x25, false},
      {bytes({0x25, 0x25}), 0x25, false},
      {bytes({0x25, 0x01, 0xEE}), 0x25, false},
      {bytes({}), 0x25, false},
      {bytes({0x00}), 0x25, false},
      {bytes({0x25}), 0x00, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAddressAck(c.block, c.lead), c.ack)
        << "block of " << c.block.size() << " bytes, lead " << int{c.lead};
  }
}

TEST(IncomingPacket, AcceptanceByLengthAddressAndCount) {
  const Bytes example = bytes({0x50, 0x02, 0x03, 0x02, 0x41, 0x03});
  struct Case {
    const char* what;
    Bytes block;
    int myAddress;
    bool accepted;
  } cases[] = {
      {"the example for unit 5", example, 5, true},
      {"count byte one too large", bytes({0x50, 0x02, 0x04, 0x02, 0x41, 0x03}), 5, false},
      {"count byte one too small", bytes({0x50, 0x02, 0x02, 0x02, 0x41, 0x03}), 5, false},
      {"addressed to another unit", example, 4, false},
      {"sender half is not looked at", bytes({0x5F, 0x02, 0x03, 0x02, 0x41, 0x03}), 5, true},
      {"broadcast, whatever myAddress", bytes({0x00, 0x01, 0x03, 0x02, 0x41, 0x03}), 9, true},
      {"broadcast before the address is learned", bytes({0x00, 0x01, 0x01, 0x02}), 0, true},
      {"destination 0 with a sender is for an unlearned unit", bytes({0x07, 0x01, 0x01, 0x02}), 0,
       true},
      {"shortest packet: 4 bytes", bytes({0x50, 0x09, 0x01, 0x41}), 5, true},
      {"too short: 3 bytes", bytes({0x50, 0x01, 0x00}), 5, false},
      {"too short: a status reply", bytes({0x25, 0x01, 0xEE}), 2, false},
      {"empty", bytes({}), 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptIncomingPacket(c.block, c.myAddress), c.accepted) << c.what;
  }
}

TEST(IncomingPacket, CountIsComparedWithTheWholeLengthNotItsLowByte) {
  // A block read whole during the handshake can be longer than 255 bytes.
  Bytes block = bytes({0x50, 0x01, 0x01});
  block += std::string(257, 'x');  // 260 bytes: 257 after the header, 257 AND 0xFF = 1
  EXPECT_FALSE(acceptIncomingPacket(block, 5));
}

TEST(AddressReply, TheByteThreeBeforeTheFirstFive) {
  struct Case {
    const char* what;
    Bytes block;
    int address;
  } cases[] = {
      {"five bytes ending in 5", bytes({0x00, 0x05, 0x00, 0x00, '5'}), 5},
      {"first 5 at position 1", bytes({'5', 0x05, 0x00, 0x00, '5'}), 0},
      {"first 5 at position 4", bytes({0x00, 0x05, 0x00, '5', 0x00, 0x00, '5'}), 0},
      {"first 5 at position 7 takes position 4", bytes({0x00, 0x00, 0x00, 0x09, 0x00, 0x00, '5'}),
       9},
      {"no 5 at all", bytes({0x00, 0x05, 0x00, 0x00, 0x00}), 0},
      {"empty block", bytes({}), 0},
      {"only the low four bits: 0x4C", bytes({0x00, 0x4C, 0x00, 0x00, '5'}), 12},
      {"0x30 carries 0", bytes({0x00, 0x30, 0x00, 0x00, '5'}), 0},
      {"0x50 carries 0", bytes({0x00, 0x50, 0x00, 0x00, '5'}), 0},
      {"the carrier byte may itself be a 5", bytes({0x00, '5', 0x00, 0x00, '5'}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(unitAddressFromReply(c.block), c.address) << c.what;
}

}  // namespace
}  // namespace kl
