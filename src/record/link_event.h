// What happened on the link, as the operations that send, decode, reassemble and test report it:
// one plain record for each kind, with its own fields, held in one variant. The session log, the
// link statistics, the chart and the range test are all made from these, so a record never
// disagrees with the screen. A writer visits every kind, so a kind it forgot does not compile.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "device/devices.h"
#include "device/gpsd_reports.h"

namespace kl {

// Every event carries `at`: the device services' monotonic clock when it happened, in seconds.

enum class SessionMode : uint8_t { interactive, rangeTest };
// Where the session's settings came from.
enum class SettingsSource : uint8_t { configFile, defaults, setupScreen };

struct SessionStarted {
  double at = 0;
  SessionMode mode = SessionMode::interactive;
  SettingsSource settings = SettingsSource::configFile;
  std::string portName;  // as RFTST.CFG names it: code-page bytes
  std::string device;    // what the name leads to, in the system's words; empty when not known
  std::string baud;      // code-page bytes
  int toAddress = 0;
  bool broadcast = false;
  bool telemetry = false;
};

// The serial port opened, failed to open, was lost or reopened by itself: the device services
// say so in their own words.
using PortEvent = PortChange;

// The address poll has ended: the address the unit reported (0: none) after `tries` tries.
struct UnitAddressFound {
  double at = 0;
  int address = 0;
  int tries = 0;
};

// Where a message went: its number in this session (from 1), its packet count and destination.
struct MessagePlace {
  int message = 0;
  int packets = 0;
  int toAddress = 0;  // 0 for a broadcast
  bool broadcast = false;
  bool telemetry = false;
};

// A message was cut into packets; `text` is the message as sent, code-page bytes.
struct MessageStarted {
  double at = 0;
  MessagePlace place;
  std::string text;
};

// A packet went out whole after `attempts` lead bytes; `number` is the number byte it carried.
struct PacketSent {
  double at = 0;
  MessagePlace place;
  int packet = 0;  // 1 .. place.packets
  int number = 0;
  int attempts = 0;
};

// The unit's status reply to the packet in flight. `text` is as shown, "" for a code the decoder
// does not know (the packet then stays in flight); `milliseconds` runs from the write after the
// AddressAck to the read that brought the reply's first byte.
struct StatusReceived {
  double at = 0;
  MessagePlace place;
  int packet = 0;
  int code = 0;
  std::string text;
  double milliseconds = 0;
};

// The unit never echoed the lead byte.
struct TimedOut {
  double at = 0;
  MessagePlace place;
  int packet = 0;
  int attempts = 0;
};

// Why a message ended while its packet in flight had no status.
enum class NoStatusReason : uint8_t { esc, telemetry, restart, statusTimeOut, exit };

struct NoStatus {
  double at = 0;
  MessagePlace place;
  int packet = 0;
  NoStatusReason reason = NoStatusReason::exit;
};

// A whole message from a remote unit, `text` in full, code-page bytes.
struct MessageReceived {
  double at = 0;
  int from = 0;
  int toAddress = 0;  // this unit's address, 0 for a broadcast
  std::string text;
  int packets = 0;
};

// A lost-packet report of kind 1, 2 or 3, `text` as shown.
struct PacketLost {
  double at = 0;
  int kind = 0;
  std::string text;
};

enum class UnitTestKind : uint8_t { battery, selfTest };

// A unit test ended: its outcome as shown without its blanks, and the reply's bytes (empty when
// the unit did not answer).
struct UnitTestEnded {
  double at = 0;
  UnitTestKind test = UnitTestKind::battery;
  std::string outcome;
  std::string reply;
};

struct ResetSent {
  double at = 0;
};

// CTRL+N: the set-address command went out with `address`, or the address was left as it was.
enum class NodeAddressResult : uint8_t { sent, notChanged };

struct NodeAddressSet {
  double at = 0;
  NodeAddressResult result = NodeAddressResult::notChanged;
  int address = 0;  // when sent
};

// Broadcast, telemetry or the TO address changed: the values after the change.
struct ModeChanged {
  double at = 0;
  int toAddress = 0;
  bool broadcast = false;
  bool telemetry = false;
};

// gpsd connected, a fix came or went, or gpsd was lost.
struct GpsEvent {
  double at = 0;
  GpsChange change;
};

// The program ends with `status`.
struct SessionEnded {
  double at = 0;
  int status = 0;
};

using LinkEvent =
    std::variant<SessionStarted, PortEvent, UnitAddressFound, MessageStarted, PacketSent,
                 StatusReceived, TimedOut, NoStatus, MessageReceived, PacketLost, UnitTestEnded,
                 ResetSent, NodeAddressSet, ModeChanged, GpsEvent, SessionEnded>;

// When any event happened.
inline double eventTime(const LinkEvent& event) {
  return std::visit([](const auto& one) { return one.at; }, event);
}

// An overload set for std::visit: one lambda per kind.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace kl
