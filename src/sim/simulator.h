// klsim's local unit and the radio network behind it, in simulated time: bytes from the terminal
// go in with their arrival times, bytes for the terminal come out with theirs, and every frame
// and event leaves a trace line. The loop of real_time_loop.cpp drives it in real time; tests
// drive it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "link/codec.h"
#include "sim/control.h"
#include "sim/frame_reader.h"
#include "sim/sim_options.h"

namespace kl::sim {

inline constexpr int kRadioAttempts = 10;  // one try and up to nine retries
inline constexpr uint8_t kUnknownStatusCode = 0xEA;
inline constexpr double kCommandTime = 0.02;  // the unit's own work on a poll or a new address
inline constexpr double kBatteryTestTime = 0.2;
inline constexpr double kSelfTestTime = 1.0;
// The terminal's waits, which the unit's pacing mirrors: traffic from the radio is held back
// while the terminal waits for a reply, and kReplyMargin more, so that it cannot join the reply
// into one block.
inline constexpr double kTerminalPollWait = kAddressPollWait;
inline constexpr double kTerminalBatteryTestWait = kBatteryTestWait;
inline constexpr double kTerminalSelfTestWait = kSelfTestWait;
// After a new address the terminal reads once, then polls.
inline constexpr double kTerminalNewAddressWait = kSetAddressWait + kAddressPollWait;
// After a status reply with more of the message to come, the terminal's next lead byte and the
// window in which it listens for the echo.
inline constexpr double kTerminalNextLeadWait = kAddressAckWait;
inline constexpr double kReplyMargin = 0.3;

enum class OutKind {
  AddressAck,
  WrongAck,
  StatusReply,
  AddressReply,
  TestReply,
  RemotePacket,
  Noise
};

struct OutFrame {
  Bytes bytes;
  OutKind kind = OutKind::Noise;
  double notBefore = 0;
  bool fromRadio = false;  // held back while the terminal is in an exchange with the unit
  std::string trace;
  uint64_t seq = 0;
};

struct LineChunk {
  double time = 0;  // when the bytes have reached the terminal's side of the line
  Bytes bytes;
};

struct RemoteUnit {
  int address = 0;
  bool messageOpen = false;
  Bytes messageText;
  int nextPacketNumber = 1;
  int messagesOfItsOwn = 0;
  std::vector<Bytes> received;  // complete messages, without STX and ETX
};

// What became of a packet the local unit relayed over the radio, and when the unit knows.
struct RelayResult {
  enum class Kind {
    taken,              // the remote unit took it and its answer came back
    answersLost,        // the remote unit took it, but none of its answers came back
    nobodyAnswered,     // no remote unit took it
    broadcastGoesOn,    // a broadcast packet before the last
    broadcastFinished,  // the last packet of a broadcast (the one with the ETX)
  };
  Kind kind = Kind::nobodyAnswered;
  int destination = 0;
  int retries = 0;  // taken: the attempts after the first
  double at = 0;
};

// A StatusReply and the status text the terminal shows for it.
struct StatusReport {
  Bytes reply;
  std::string shown;
};

enum class TimerKind { Talk, Noise, PlugIn, ResetOver, Command, Fix };

struct Timer {
  double at = 0;
  uint64_t seq = 0;
  TimerKind kind = TimerKind::Talk;
  ControlCommand command;
  std::string text;
  size_t unit = 0;  // PlugIn, ResetOver: the local unit's index
};

struct Transmission {
  Bytes bytes;
  OutKind kind = OutKind::Noise;
  double start = 0;
  double byteTime = 0;
  size_t delivered = 0;
};

// A local unit: a terminal's line on one side, the radio network on the other.
struct LocalUnit {
  int address = 1;       // its node address
  std::string linkPath;  // where its line is
  int lineBaud = 4800;   // the speed the unit sends and listens at
  int terminalBaud = 0;  // the speed the terminal set on the line; 0 while unknown
  FrameReader reader;
  std::vector<OutFrame> queue;
  std::optional<Transmission> sending;
  double lineFreeAt = 0;
  double commandHoldUntil = 0;
  double handshakeHoldUntil = 0;
  double inboundRadioFreeAt = 0;
  bool plugged = true;
  bool resetting = false;
  bool floodNoiseNext = false;  // the flood's next frame: noise, else a message
  // Taken and emptied by the caller.
  std::vector<LineChunk> toTerminal;
};

struct SimState {
  SimOptions settings;  // faults change at run time through control commands
  double now = 0;
  std::mt19937 rng;
  std::vector<LocalUnit> units;  // one at least; all on the one radio network
  std::vector<RemoteUnit> remotes;
  std::vector<Timer> timers;
  size_t talkTurn = 0;
  uint64_t nextSeq = 1;
  // Taken and emptied by the caller.
  std::vector<std::string> trace;
  std::string nmea;  // sentences for the GPS receiver's line
};

SimState makeSimState(const SimOptions& options);
// Run everything due up to `t`.
void advanceTo(SimState& st, double t);
// Bytes the terminal on local unit `unit` (an index into `units`) has written.
void receiveFromTerminal(SimState& st, double t, std::string_view bytes, size_t unit = 0);
// The speed the terminal has set on the line of local unit `unit`.
void lineSpeedSeen(SimState& st, double t, int baud, size_t unit = 0);
void applyControl(SimState& st, double t, const ControlCommand& command, std::string_view text);
// When something is next due; infinity when the simulator only waits for the terminal.
double nextEventTime(const SimState& st);

// The local unit's StatusReply, from unit `unitAddress`, to packet `number` relayed as `result`.
// The address byte names the remote unit in its low half when its answers were lost, and in its
// high half when nobody answered.
StatusReport statusReport(int unitAddress, int number, const RelayResult& result);
// The TestReply of the battery test: volts and tenths in bytes 3 and 4 (12.6 V or 10.8 V).
Bytes batteryReply(uint8_t lead, bool ok);
// The TestReply of the self test: 00 and a fault code (0 or 1) in bytes 3 and 4.
Bytes selfTestReply(uint8_t lead, bool passes);

}  // namespace kl::sim
