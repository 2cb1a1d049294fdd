// The one record of terminal state, the key codes and the texts that several operations share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/record_keeping.h"
#include "device/console.h"
#include "device/devices.h"
#include "device/key_codes.h"
#include "link/codec.h"
#include "record/event_sink.h"

namespace kl {

// Texts are byte strings of single-byte characters of the screen's code page.
using Text = std::string;

inline constexpr std::string_view kTitleText = "**Kestrel Link RF Link Test**";
inline constexpr std::string_view kInitialTestPattern =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789ABCD ";
inline constexpr std::string_view kSerialLineOptions = ",N,8,1,RS,CD0,DS0,CS0";
inline constexpr int kStartupRecordLength = 2048;
inline constexpr int kDefaultRecordLength = 128;
// The longest message line; typing its last character sends it.
inline constexpr size_t kMessageLineLimit = 79;
// The same in broadcast and telemetry mode, whose messages go in one packet.
inline constexpr size_t kShortMessageLimit = 30;

namespace keys {
inline const Text kEsc{"\x1b"};
inline const Text kEnter{"\r"};
inline const Text kBackspace{"\b"};
inline const Text kCtrlN{"\x0e"};
inline const Text kCtrlT{"\x14"};
inline const Text kDel = extendedKey(scan::kDelete);
inline const Text kF1 = extendedKey(scan::kF1);
inline const Text kAltA = extendedKey(scan::altLetter('A'));
inline const Text kAltB = extendedKey(scan::altLetter('B'));
inline const Text kAltC = extendedKey(scan::altLetter('C'));
inline const Text kAltD = extendedKey(scan::altLetter('D'));
inline const Text kAltH = extendedKey(scan::altLetter('H'));
inline const Text kAltI = extendedKey(scan::altLetter('I'));
inline const Text kAltR = extendedKey(scan::altLetter('R'));
inline const Text kAltS = extendedKey(scan::altLetter('S'));
inline const Text kAltT = extendedKey(scan::altLetter('T'));
inline const Text kAltV = extendedKey(scan::altLetter('V'));
inline const Text kAltX = extendedKey(scan::altLetter('X'));
}  // namespace keys

// Slots 1..100 of the message being sent.
struct PacketSlots {
  std::array<Text, 100> texts;
  Text& operator[](int index) { return texts.at(static_cast<size_t>(index - 1)); }
  const Text& operator[](int index) const { return texts.at(static_cast<size_t>(index - 1)); }
  void clear() {
    for (auto& text : texts) text.clear();
  }
};

struct TerminalState {
  TerminalState(Console& console, DeviceServices& devices) : console(console), devices(devices) {}

  // Connection settings.
  Text comPort = "COM2:";
  Text baudRate = "4800";
  int16_t toAddress = 2;
  Text toAddressChar = "2";
  int16_t myAddress = 0;

  // Modes.
  int16_t broadcastMode = 0;
  int16_t telemetryMode = 0;
  int16_t telemetrySent = 0;

  // Outgoing message.
  Text messageLine;
  Text lastMessage{kTitleText};
  Text testPattern{kInitialTestPattern};
  PacketSlots packetSlots;
  int16_t packetCount = 0;
  int16_t sendIndex = 0;
  int16_t nextPacketNumber = 1;
  int16_t awaitingReply = 0;
  Text statusText;

  // Serial input.
  Text replyText;
  Text rxPending;

  // Received-messages window.
  int16_t rxRow = 5;
  int16_t rxColumn = 1;
  int16_t rxMessageOpen = 0;
  Text rxMessageText;

  // Keyboard, screen, timing and errors.
  Text key;
  int16_t savedCursorRow = 0;
  int16_t savedCursorColumn = 0;
  float timerStart = 0;
  int16_t errorCode = 0;

  // The port and the device it held while the port is lost, as "COM2: /dev/ttyUSB0"; empty
  // while it is not. The main screen shows it on row 2; `mainScreenClears` is the console's
  // clear count just after the main screen was drawn, so that no other screen is written over.
  Text lostPort;
  uint64_t mainScreenClears = UINT64_MAX;

  // What the link events carry from one operation to the next (core/link_reports.h).
  RecordKeeping recordKeeping;

  // The screen model and the devices every operation works through, and where the operations'
  // reports of what happened on the link go (core/link_reports.h).
  Console& console;
  DeviceServices& devices;
  EventSink* events = &noEventSink();
};

}  // namespace kl
