// klsim's control commands: faults and events that can be switched at run time, through the
// control FIFO or scheduled with --at.
#pragma once

#include <string>
#include <string_view>

namespace kl::sim {

enum class ControlAction {
  Silent,         // silent on|off
  WrongAck,       // wrong-ack on|off
  Loss,           // loss PCT
  AnswerLoss,     // answer-loss PCT
  StatusLoss,     // status-loss PCT
  UnknownStatus,  // unknown-status PCT
  Battery,        // battery ok|low
  SelfTest,       // self-test pass|fail
  Echo,           // echo on|off
  Talk,           // talk SECONDS (0 stops)
  Noise,          // noise [BYTES]: one burst now
  Flood,          // flood on|off
  Unplug,         // unplug [SECONDS]
  Lost,           // lost 1|2|3: packets that break the terminal's reassembly
  Long,           // long [LENGTH]: a message longer than the terminal shows
  Send,           // send ADDRESS TEXT: a remote unit sends TEXT
};

struct ControlCommand {
  ControlAction action = ControlAction::Silent;
  bool on = false;   // silent, wrong-ack, echo: on; battery: ok; self-test: pass
  double value = 0;  // percent, seconds, bytes, kind or length
  int address = 0;   // send
  std::string text;  // send
};

inline constexpr double kDefaultUnplugSeconds = 5;
inline constexpr int kDefaultLongLength = 85;

// False with a message in `error` when the line is not a control command.
bool parseControlCommand(std::string_view line, ControlCommand& command, std::string& error);

// Whole-text numbers: no sign unless allowed, no trailing characters.
bool parseWholeNumber(std::string_view text, long& value);
bool parseDecimal(std::string_view text, double& value);
// "25" or "25%", 0..100.
bool parsePercent(std::string_view text, double& value);

// One line per command, for --help and the FIFO's error replies.
std::string controlCommandSummary();

}  // namespace kl::sim
