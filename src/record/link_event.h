// What happened on the link, as the operations that send, decode, reassemble and test report it:
// one plain record for each kind, with its own fields, held in one variant. The session log, the
// link statistics, the chart and the range test are all made from these, so a record never
// disagrees with the screen. A writer visits every kind, so a kind it forgot does not compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "device/devices.h"
#include "device/gpsd_reports.h"

namespace kl {

// Every event carries `at`: the device services' monotonic clock when it happened, in seconds.

enum class SessionMode : uint8_t { interactive, rangeTest, responder };
// Where the session's settings came from.
enum class SettingsSource : uint8_t { configFile, defaults, setupScreen };

struct SessionStarted {
  double at = 0;
  SessionMode mode = SessionMode::interactive;
  SettingsSource settings = SettingsSource::configFile;
  std::string portName;  // as RFTST.CFG names it: code-page bytes
  std::string path;      // the device as given (a by-id link, say); empty when not known
  std::string device;    // what the path leads to, in the system's words; empty when not known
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
// `firstLeadAt` is when the first of its lead bytes that the port took was written, and
// `unansweredSince` the same when that one went without its echo (a later one had it).
struct PacketSent {
  double at = 0;
  MessagePlace place;
  int packet = 0;  // 1 .. place.packets
  int number = 0;
  int attempts = 0;
  double firstLeadAt = 0;
  std::optional<double> unansweredSince;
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

// The unit never echoed the lead byte; the first of them was written at `firstLeadAt`.
struct TimedOut {
  double at = 0;
  MessagePlace place;
  int packet = 0;
  int attempts = 0;
  double firstLeadAt = 0;
};

// Why a message ended while its packet in flight had no status. `portNotOpen`: none of its lead
// bytes could be written, so it never went out; `interrupted`: the range test was asked to stop
// while it was in flight.
enum class NoStatusReason : uint8_t {
  esc,
  telemetry,
  restart,
  statusTimeOut,
  exit,
  portNotOpen,
  interrupted
};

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

// What came back of a message the range test sent to its TO address. A late echo follows the
// message's missing one and takes its place.
enum class EchoResult : uint8_t { intact, corrupted, late, missing };

struct EchoChecked {
  double at = 0;
  int message = 0;
  EchoResult result = EchoResult::missing;
  // From the message's first lead byte to the read that completed its echo: intact and late.
  std::optional<double> milliseconds;
  std::string text;  // what came instead, code-page bytes: corrupted only
};

// Why the responder did not send a message back.
enum class NotEchoedReason : uint8_t { queueFull, ownEcho, empty, tooLong };

struct NotEchoed {
  double at = 0;
  int from = 0;
  std::string text;  // code-page bytes
  NotEchoedReason reason = NotEchoedReason::queueFull;
};

// The link could not carry a packet for `seconds` from `start` (the monotonic clock): the port
// was lost until it reopened, or the unit left a lead byte without its echo until the next echo.
// Reported when it ends (`at`), or at the end of the session while it lasts.
enum class OutageKind : uint8_t { port, unit };
struct Outage {
  double at = 0;
  OutageKind kind = OutageKind::port;
  double start = 0;
  double seconds = 0;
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

using LinkEvent = std::variant<SessionStarted, PortEvent, UnitAddressFound, MessageStarted,
                               PacketSent, StatusReceived, TimedOut, NoStatus, MessageReceived,
                               PacketLost, UnitTestEnded, ResetSent, NodeAddressSet, ModeChanged,
                               EchoChecked, NotEchoed, Outage, GpsEvent, SessionEnded>;

// When any event happened.
inline double eventTime(const LinkEvent& event) {
  return std::visit([](const auto& one) { return one.at; }, event);
}

// The same event as read on another clock: `at` moved to `at`, and an outage's start with it.
inline LinkEvent restampedAt(LinkEvent event, double at) {
  std::visit(
      [at](auto& one) {
        const double shift = at - one.at;
        one.at = at;
        if constexpr (std::is_same_v<std::decay_t<decltype(one)>, Outage>) one.start += shift;
      },
      event);
  return event;
}

// An overload set for std::visit: one lambda per kind.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace kl
