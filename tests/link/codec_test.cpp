/*
 * Checks the functions that build and read the bytes on the unit's line against byte strings
 * written out by hand. It starts with the address byte that leads a frame, goes on to data
 * packets, command frames and the replies to them, and ends with cutting single frames out of a
 * run of held bytes. Where a builder and a reader belong together, built bytes are also read back,
 * so a change to one side alone shows up. Many tests walk a table of cases and print the case's
 * label or bytes when one fails. The tests share no state and need no order.
 */
#include "link/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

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
  // 16 moved up four bits is 0x100, and with source 1 that makes 0x101, of which the byte keeps
  // 0x01. A destination above 15 is therefore not refused: it silently turns into another one,
  // here 0, so callers must stay in range.
  EXPECT_EQ(makeAddressByte(16, 1), 0x01) << "reduced to its low 8 bits";
}

// Tries each pair in the range, because a half that spills into the other goes unnoticed with
// small numbers. The loop counters are int, and the labels print them as numbers, not as
// characters.
TEST(AddressByte, ItsHalvesReadBackAsDestinationAndSource) {
  for (int destination = 0; destination <= kHighestNodeAddress; ++destination) {
    for (int source = 0; source <= kHighestNodeAddress; ++source) {
      const uint8_t byte = makeAddressByte(destination, source);
      EXPECT_EQ(destinationOf(byte), destination) << destination << " " << source;
      EXPECT_EQ(sourceOf(byte), source) << destination << " " << source;
    }
  }
}

// RFTST.CFG keeps the TO address as one character; 10 to 15 are the characters after "9".
TEST(AddressChar, IsTheCharacterOfCode48PlusTheAddressAndReadsBack) {
  // The character is 48 plus the address with no special step after 9: 10 gives 58, which is ':',
  // and 15 gives 63, which is '?'. Hexadecimal letters would not read back here.
  const std::pair<int, char> cases[] = {{1, '1'}, {9, '9'}, {10, ':'}, {12, '<'}, {15, '?'}};
  for (const auto& [address, character] : cases) {
    EXPECT_EQ(addressCharFor(address), character) << address;
    EXPECT_EQ(addressFromChar(character), address) << character;
  }
  for (int address = kLowestNodeAddress; address <= kHighestNodeAddress; ++address) {
    EXPECT_EQ(addressFromChar(addressCharFor(address)), address);
  }
  // Where char is signed, '\xFF' is -1, and a plain subtraction would give -49. The reader has to
  // go through unsigned char to get 255 - 48 = 207.
  EXPECT_EQ(addressFromChar('\xFF'), 255 - 48) << "a byte above 127 is not negative";
}

// The third byte counts the text alone, not the three header bytes: STX, 'H', 'i' and ETX make 4.
// STX and ETX are already in the text handed over; the builder adds neither, so the caller must
// place them.
TEST(DataPacket, HeaderThenTheTextUnchanged) {
  EXPECT_EQ(buildDataPacket(0x25, 1, bytes({0x02, 'H', 'i', 0x03})),
            bytes({0x25, 0x01, 0x04, 0x02, 'H', 'i', 0x03}));
  EXPECT_EQ(buildDataPacket(0x00, 3, bytes({0x02, 0x03})), bytes({0x00, 0x03, 0x02, 0x02, 0x03}))
      << "broadcast lead byte";
}

TEST(DataPacket, AFullPacketTextGivesThirtyFiveBytesWithCount0x20) {
  // STX and 31 characters are 32 bytes of text, which is count 0x20, and the header of 3 brings
  // the frame to 35. There is no ETX, as in a packet that has others of its message behind it.
  const Bytes text = "\x02" + std::string(31, 'x');
  const Bytes frame = buildDataPacket(0x25, 2, text);
  ASSERT_EQ(frame.size(), 35u);
  EXPECT_EQ(static_cast<uint8_t>(frame[2]), 0x20);
  EXPECT_EQ(frame.substr(3), text);
}

// ETX counts as text, so when it finds no room in a full packet it travels alone, with count 1 and
// four bytes in total. That is also the shortest block acceptIncomingPacket takes.
TEST(DataPacket, ALastPacketOfOnlyEtx) {
  EXPECT_EQ(buildDataPacket(0x25, 4, bytes({0x03})), bytes({0x25, 0x04, 0x01, 0x03}));
}

TEST(DataPacket, TelemetryNumberAndTheLowFourBitsOfTheNumber) {
  EXPECT_EQ(static_cast<uint8_t>(buildDataPacket(0x25, 8, "\x02\x03")[1]), 0x08);
  // 0x19 AND 0x0F is 0x09: the high half of the number is dropped, not reported. The 8 above
  // passes unchanged although packetNumberAfter never leads from 1 to 7 up to it.
  EXPECT_EQ(static_cast<uint8_t>(buildDataPacket(0x25, 0x19, "\x02\x03")[1]), 0x09);
}

// A command has the header of a data packet, but with 0 where the packet number stands. The count
// is 1 for the code alone and 2 when an argument follows, as in 00 00 02 34 07.
TEST(CommandFrame, ExamplesByteForByte) {
  EXPECT_EQ(buildCommandFrame(makeAddressByte(3, 3), kBatteryTestCode),
            bytes({0x33, 0x00, 0x01, 0x32}));
  EXPECT_EQ(buildCommandFrame(kBroadcastByte, kSetAddressCode, 7),
            bytes({0x00, 0x00, 0x02, 0x34, 0x07}));
  EXPECT_EQ(buildCommandFrame(kBroadcastByte, kAddressPollCode), bytes({0x00, 0x00, 0x01, 0x31}));
  EXPECT_EQ(buildCommandFrame(0x55, kSelfTestCode), bytes({0x55, 0x00, 0x01, 0x33}));
  EXPECT_EQ(buildCommandFrame(0x55, kResetCode), bytes({0x55, 0x00, 0x01, 0x30}));
  // A missing argument and an argument of 0 must stay distinct: the poll above ends after its code
  // with count 1, while this frame has count 2 and a closing 0x00. A builder that took 0 to mean
  // "none" would send a frame one byte short.
  EXPECT_EQ(buildCommandFrame(kBroadcastByte, kSetAddressCode, 0),
            bytes({0x00, 0x00, 0x02, 0x34, 0x00}))
      << "the argument is a plain byte, also when it is 0";
}

// Both length and value count. The block 25 01 EE starts with the right lead byte but is a status
// reply, and a doubled 0x25 is no echo either. A lead byte of 0x00 is an ordinary value here, so
// an empty block must not be mistaken for it.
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

// A block passes when it has at least 4 bytes, its count byte equals its length less 3, and its
// high half is this unit's address or its lead byte is 0x00. In 50 02 03 02 41 03 the high half is
// 5 and 6 - 3 = 3. The block 50 01 00 has a matching address and a matching count of 0, so the
// minimum length alone keeps it out.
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

// The lead byte 0x52 splits into destination 5 and source 2. A message opens when the first text
// byte, the fourth of the block, is STX; the packet number plays no part, and an STX further on is
// ordinary text.
TEST(IncomingPacket, ItsHeaderNamesSourceDestinationAndWhetherItOpensAMessage) {
  struct Case {
    const char* what;
    Bytes block;
    IncomingHeader header;
  } cases[] = {
      {"the first packet of a message from 2 to 5",
       bytes({0x52, 0x01, 0x02, 0x02, 0x41}),
       {.from = 2, .to = 5, .opensMessage = true}},
      {"a later packet",
       bytes({0x5F, 0x02, 0x02, 0x41, 0x03}),
       {.from = 15, .to = 5, .opensMessage = false}},
      {"a broadcast from 7",
       bytes({0x07, 0x01, 0x01, 0x02}),
       {.from = 7, .to = 0, .opensMessage = true}},
      {"STX later in the text does not open it",
       bytes({0x53, 0x01, 0x02, 0x41, 0x02}),
       {.from = 3, .to = 5, .opensMessage = false}},
  };
  for (const Case& c : cases) {
    const IncomingHeader header = readIncomingHeader(c.block);
    EXPECT_EQ(header.from, c.header.from) << c.what;
    EXPECT_EQ(header.to, c.header.to) << c.what;
    EXPECT_EQ(header.opensMessage, c.header.opensMessage) << c.what;
  }
}

TEST(IncomingPacket, CountIsComparedWithTheWholeLengthNotItsLowByte) {
  // A block read whole during the handshake can be longer than 255 bytes.
  Bytes block = bytes({0x50, 0x01, 0x01});
  block += std::string(257, 'x');  // 260 bytes: 257 after the header, 257 AND 0xFF = 1
  // Address and minimum length both pass for this block, so the count is the one thing that can
  // refuse it.
  EXPECT_FALSE(acceptIncomingPacket(block, 5));
}

// The reader looks for the first 0x35, steps back three bytes and keeps the low four bits: in 00
// 4C 00 00 35 it lands on 0x4C and gives 12. When that 0x35 stands too early the answer is 0, and
// a later 0x35 is not tried; in 35 05 00 00 35 the later one would have given 5. So 0 stands for
// "no address found".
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

// 7 is followed by 1, never by 0. The pair 8 and 9 shows that numbers outside the circle are just
// counted up; a formula such as number % 7 + 1 agrees for 1 to 7 but would give 2 for 8.
TEST(PacketNumber, RunsOneToSevenInACircle) {
  const std::pair<int, int> cases[] = {{1, 2}, {3, 4}, {6, 7}, {7, 1}, {8, 9}};
  for (const auto& [number, after] : cases) EXPECT_EQ(packetNumberAfter(number), after) << number;
}

// The reply is address byte, packet number, code. isStatusReplyTo is given no address to compare,
// so a late reply to an earlier packet is told apart by its number.
TEST(StatusReply, OnlyThreeBytesWithTheNumberOfThePacketInFlight) {
  EXPECT_EQ(buildStatusReply(0x25, 3, 0xE3), bytes({0x25, 0x03, 0xE3}));
  EXPECT_TRUE(isStatusReplyTo(bytes({0x25, 0x03, 0xE3}), 3));
  EXPECT_FALSE(isStatusReplyTo(bytes({0x25, 0x03, 0xE3}), 4)) << "another packet's number";
  EXPECT_FALSE(isStatusReplyTo(bytes({0x25, 0x03, 0xE3, 0x00}), 3)) << "four bytes";
  EXPECT_FALSE(isStatusReplyTo(bytes({0x25, 0x03}), 3)) << "two bytes";
}

TEST(StatusReply, EveryCodeShowsItsTextAndTheTextLeadsBackToTheCode) {
  // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would never
  // end.
  for (int code = 0; code <= 0xFF; ++code) {
    const auto status = static_cast<uint8_t>(code);
    const Bytes shown = statusTextFor(status, 0x25, false, 2);
    if (code >= 0xE1 && code <= 0xE9) {
      EXPECT_EQ(shown, "RX OK ON " + std::string(1, static_cast<char>('0' + code - 0xE0)));
      EXPECT_EQ(shown, rxOkText(code - 0xE0));
    } else if (code == 0xEE) {
      EXPECT_EQ(shown, "RX OK");
      EXPECT_EQ(shown, rxOkText(0));
    } else if (code == 0xDD) {
      EXPECT_EQ(shown, "RF LINK FAULT") << "0x25 names the TO unit 2 in its high half";
    } else {
      EXPECT_EQ(shown, "") << "code " << code;
      // The codes without a text share the empty string, so there is no way back from it to one
      // code, and the check below is left out for them.
      continue;
    }
    EXPECT_EQ(statusCodeFor(shown), std::optional<uint8_t>{status}) << shown;
  }
  // Without a limit, '0' + 10 would put a ':' behind "RX OK ON".
  EXPECT_EQ(rxOkText(10), "") << "no code reports ten retries";
  // No retry at all is written "RX OK" and belongs to 0xEE, so the form with a 0 must not be read
  // as a code of its own.
  EXPECT_EQ(statusCodeFor("RX OK ON 0"), std::nullopt);
  EXPECT_EQ(statusCodeFor(""), std::nullopt);
}

// In this table the remote text goes with a low half of 2, the TO address passed in: 0x12 and 0x22
// give it, 0x21 and 0x35 do not. In broadcast mode the halves make no difference. The three texts
// lead back to the same code, so statusCodeFor cannot tell which kind of fault it was.
TEST(StatusReply, AFaultIsReadFromTheModeAndTheHalvesOfTheAddressByte) {
  struct Case {
    uint8_t addressByte;
    bool broadcast;
    std::string_view shown;
  } cases[] = {
      {0x12, false, "RF LINK FAULT (REMOTE)"}, {0x21, false, "RF LINK FAULT"},
      {0x22, false, "RF LINK FAULT (REMOTE)"}, {0x35, false, "RF LINK FAULT"},
      {0x35, true, "BROADCAST FINISHED"},      {0x00, true, "BROADCAST FINISHED"},
  };
  for (const Case& c : cases) {
    const Bytes shown = statusTextFor(kStatusLinkFault, c.addressByte, c.broadcast, 2);
    EXPECT_EQ(shown, c.shown) << int{c.addressByte};
    EXPECT_EQ(statusCodeFor(shown), std::optional<uint8_t>{kStatusLinkFault});
  }
}

// The reply must be exactly five bytes and start with the address byte asked about. The second
// byte repeats it for a battery test and is 0 for a self test. The fifth is the result: '2' good
// and '1' bad for the battery, '4' good and '3' bad for the self test. Bytes three and four do not
// affect the outcome, and a digit of the other test is invalid, not bad.
TEST(TestReply, ReadByPositionsOneTwoAndFive) {
  struct Case {
    const char* what;
    Bytes block;
    char test;
    TestOutcome outcome;
  } cases[] = {
      {"battery OK", bytes({0x33, 0x33, 0, 0, '2'}), kBatteryTestCode, TestOutcome::good},
      {"battery low", bytes({0x33, 0x33, 12, 6, '1'}), kBatteryTestCode, TestOutcome::bad},
      {"battery: second byte 0", bytes({0x33, 0x00, 0, 0, '2'}), kBatteryTestCode,
       TestOutcome::invalid},
      {"battery: another unit", bytes({0x44, 0x44, 0, 0, '2'}), kBatteryTestCode,
       TestOutcome::invalid},
      {"battery: a self test's digit", bytes({0x33, 0x33, 0, 0, '4'}), kBatteryTestCode,
       TestOutcome::invalid},
      {"self test passed", bytes({0x33, 0x00, 0, 0, '4'}), kSelfTestCode, TestOutcome::good},
      {"self test failed", bytes({0x33, 0x00, 0, 1, '3'}), kSelfTestCode, TestOutcome::bad},
      {"self test: second byte the address", bytes({0x33, 0x33, 0, 0, '4'}), kSelfTestCode,
       TestOutcome::invalid},
      {"four bytes", bytes({0x33, 0x33, 0, '2'}), kBatteryTestCode, TestOutcome::invalid},
      {"six bytes", bytes({0x33, 0x33, 0, 0, '2', 0}), kBatteryTestCode, TestOutcome::invalid},
      {"not a test", bytes({0x33, 0x00, 0, 0, '4'}), kResetCode, TestOutcome::invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(readTestReply(c.block, c.test, 0x33), c.outcome) << c.what;
}

TEST(TestReply, BuiltRepliesReadBackAsBuilt) {
  for (const char test : {kBatteryTestCode, kSelfTestCode}) {
    for (const bool good : {true, false}) {
      const Bytes reply = buildTestReply(test, 0x77, good, 0x0C, 0x06);
      ASSERT_EQ(reply.size(), kTestReplyLength);
      EXPECT_EQ(readTestReply(reply, test, 0x77), good ? TestOutcome::good : TestOutcome::bad);
      // The same bytes read for another address byte must come out invalid, not as a failed test.
      EXPECT_EQ(readTestReply(reply, test, 0x66), TestOutcome::invalid);
    }
  }
}

TEST(AddressReply, BuiltForEveryAddressReadsBackAsThatAddress) {
  EXPECT_EQ(buildAddressReply(1), bytes({0x00, 0x11, 0x00, 0x31, 0x35}));
  // Address 5 is the delicate one: a carrier byte of 0x35 would itself be the first 0x35 found and
  // end the search too early. The reply for 1 carries its address as 0x11, whose low half is what
  // the reader keeps.
  for (int address = kLowestNodeAddress; address <= kHighestNodeAddress; ++address) {
    EXPECT_EQ(unitAddressFromReply(buildAddressReply(address)), address);
  }
}

// How held bytes are cut: the expectation is unit 5, a message not open, packet 3 in flight
// unless the case says otherwise.
struct HeldCase {
  const char* what;
  Bytes held;
  HeldFrame::Kind kind;
  // Counted from 0 in the held bytes, so it is also the amount of noise in front of the frame.
  size_t start;
  // The full length including the header, also for an incomplete frame: with 5 of 7 bytes held it
  // is still 7, taken from the count byte.
  size_t length;
  // These two stand last so that a case can leave them out. They are filled by position, so a case
  // that opens a message must give this one as well.
  bool statusAwaited = true;
  bool messageOpen = false;
};

// Held bytes that form one block as a whole are judged mildly: an unknown status code or a packet
// without STX still counts. Cutting a frame out of a longer run asks for more. A packet then needs
// a count from 1 to 32, an STX in front unless a message is open, and a text that is 32 bytes long
// or ends in ETX. A status reply needs the awaited number, a known code and no noise behind it.
TEST(HeldFrames, AreFoundByWhatTheirHeadersSay) {
  using Kind = HeldFrame::Kind;
  const Bytes packet = bytes({0x52, 0x01, 0x04, 0x02, 'H', 'i', 0x03});  // to 5, STX .. ETX
  // A middle packet of a long message: 32 bytes of text, no STX, no ETX.
  const Bytes middle = bytes({0x52, 0x02, 0x20}) + std::string(32, 'm');
  const Bytes status = bytes({0x25, 0x03, 0xEE});
  // None of these bytes has 5 or 0 as its high half, so none can pass for the lead byte of a
  // packet to unit 5. A start of 3 then means that exactly the noise was skipped.
  const Bytes noise = bytes({0xFF, 0x13, 0x99});
  // Starts are sums of the parts in front: noise and the middle packet are 3 + 35 = 38, noise,
  // status and noise are 9. In 52 03 04 the number is the awaited 3, but 0x04 is no known status
  // code, so the bytes are read as a packet header with count 4.
  const HeldCase cases[] = {
      {"a lone packet is itself", packet, Kind::whole, 0, 7},
      {"a lone status reply is itself", status, Kind::whole, 0, 3},
      {"a lone status reply of an unknown code is itself", bytes({0x25, 0x03, 0x07}), Kind::whole,
       0, 3},
      {"a lone block for no one is no frame", bytes({0x61, 0x01, 0x01, 0x02}), Kind::none, 0, 0},
      {"a lone packet without STX is still itself", middle, Kind::whole, 0, 35},
      {"the status first, then the packet", status + packet, Kind::whole, 0, 3},
      {"the packet first, then the status", packet + status, Kind::whole, 0, 7},
      {"two packets", packet + packet, Kind::whole, 0, 7},
      {"noise in front is skipped", noise + packet + status, Kind::whole, 3, 7},
      {"a packet after noise and before noise", noise + packet + noise, Kind::whole, 3, 7},
      {"a status reply is only looked for while one is awaited", noise + status + packet,
       Kind::whole, 6, 7, false},
      {"a status reply with another number is noise", bytes({0x25, 0x04, 0xEE}) + packet,
       Kind::whole, 3, 7},
      {"a status reply with a code the terminal does not know is noise",
       bytes({0x25, 0x03, 0x07}) + packet, Kind::whole, 3, 7},
      {"a status reply followed by noise is noise", status + noise, Kind::none, 0, 0},
      {"after noise a status reply needs a packet behind it", noise + status + packet, Kind::whole,
       3, 3},
      {"after noise a status reply with noise behind it is noise", noise + status + noise + packet,
       Kind::whole, 9, 7},
      {"a packet whose number is the awaited one is a packet",
       bytes({0x52, 0x03, 0x04, 0x02, 'H', 'i', 0x03}) + status, Kind::whole, 0, 7},
      {"a packet text neither 32 bytes long nor ending in ETX is no packet",
       noise + bytes({0x52, 0x01, 0x03, 0x02, 'a', 'b'}) + packet, Kind::whole, 9, 7},
      {"without STX a header only counts inside an open message", noise + middle + packet,
       Kind::whole, 38, 7},
      {"inside an open message it does", noise + middle + packet, Kind::whole, 3, 35, true, true},
      {"a count of 0 is no header", bytes({0x52, 0x01, 0x00}) + packet, Kind::whole, 3, 7},
      {"a count above 32 is no header", bytes({0x52, 0x01, 0x21, 0x02}) + packet, Kind::whole, 4,
       7},
      {"a packet for another unit is noise", bytes({0x62, 0x01, 0x01, 0x02}) + packet, Kind::whole,
       4, 7},
      {"a broadcast packet is for this unit", noise + bytes({0x00, 0x01, 0x02, 0x02, 0x03}),
       Kind::whole, 3, 5},
      {"a packet cut short at the end", status + packet.substr(0, 5), Kind::whole, 0, 3},
      {"only a packet cut short", noise + packet.substr(0, 5), Kind::incomplete, 3, 7},
      {"a header whose first text byte is still to come", noise + packet.substr(0, 3),
       Kind::incomplete, 3, 7},
      {"nothing but noise", noise + noise, Kind::none, 0, 0},
      {"nothing at all", Bytes{}, Kind::none, 0, 0},
  };
  for (const HeldCase& c : cases) {
    FrameExpectation expectation;
    expectation.statusAwaited = c.statusAwaited;
    // The number carried by the status reply above; the case with number 4 differs from it in that
    // byte alone.
    expectation.packetNumber = 3;
    expectation.myAddress = 5;
    expectation.messageOpen = c.messageOpen;
    const HeldFrame found = findHeldFrame(c.held, expectation);
    EXPECT_EQ(found.kind, c.kind) << c.what;
    // With no frame found, start and length have no meaning the cases rely on.
    if (c.kind == Kind::none) continue;
    EXPECT_EQ(found.start, c.start) << c.what;
    EXPECT_EQ(found.length, c.length) << c.what;
  }
}

TEST(HeldFrames, WhileTheTerminalKnowsNoAddressOfItsOwnPacketsForAnyUnitAreFrames) {
  const Bytes toSeven = bytes({0x72, 0x01, 0x03, 0x02, 'a', 0x03});
  const Bytes toNine = bytes({0x92, 0x02, 0x03, 0x02, 'b', 0x03});
  // With any address allowed, 0x7A could lead a packet to unit 7, so the address no longer sorts
  // this noise out. Its count would be 0x99, far above 32; from 0xC3 the count would be 0x72. From
  // 0x99 it would be a fitting 1, but the text byte there is 0x03 and not STX.
  const Bytes noise = bytes({0x7A, 0xC3, 0x99});
  FrameExpectation known;
  known.myAddress = 5;
  // The same bytes give a frame at 3 once anyAddress is set, which shows that the address is what
  // refuses them here.
  EXPECT_EQ(findHeldFrame(noise + toSeven, known).kind, HeldFrame::Kind::none);
  FrameExpectation any;
  any.anyAddress = true;
  struct Case {
    const char* what;
    Bytes held;
    size_t start;
    size_t length;
  };
  // The entries name their type because a range-for cannot deduce one from bare inner braces.
  // Where two packets are held, the first is the one returned.
  for (const Case& c :
       {Case{"a lone packet", toSeven, 0, 6}, Case{"after noise", noise + toSeven + toNine, 3, 6},
        Case{"the second after the first", toNine + toSeven, 0, 6}}) {
    const HeldFrame found = findHeldFrame(c.held, any);
    EXPECT_EQ(found.kind, HeldFrame::Kind::whole) << c.what;
    EXPECT_EQ(found.start, c.start) << c.what;
    EXPECT_EQ(found.length, c.length) << c.what;
  }
}

// Unlike readTestReply, this check leaves the result digit alone: a battery reply ending in '5'
// has the right shape although it reads as invalid. The code asked about must still be a test, so
// battery-shaped bytes do not answer a reset.
TEST(TestReplies, TheShapeIsTheLengthAndTheFirstTwoBytesWhateverTheResult) {
  struct Case {
    const char* what;
    Bytes block;
    char test;
    bool shaped;
  };
  const Case cases[] = {
      {"battery, any result", bytes({0x33, 0x33, 0, 0, '5'}), kBatteryTestCode, true},
      {"battery with 0 second", bytes({0x33, 0x00, 0, 0, '2'}), kBatteryTestCode, false},
      {"self test with 0 second", bytes({0x33, 0x00, 0, 0, '9'}), kSelfTestCode, true},
      {"self test with the address second", bytes({0x33, 0x33, 0, 0, '4'}), kSelfTestCode, false},
      {"another unit's lead byte", bytes({0x34, 0x33, 0, 0, '2'}), kBatteryTestCode, false},
      {"six bytes", bytes({0x33, 0x33, 0, 0, '2', 0}), kBatteryTestCode, false},
      {"four bytes", bytes({0x33, 0x33, 0, '2'}), kBatteryTestCode, false},
      {"no test", bytes({0x33, 0x33, 0, 0, '2'}), kResetCode, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTestReplyTo(c.block, c.test, 0x33), c.shaped) << c.what;
}

}  // namespace
}  // namespace kl
