// klsim's control commands: faults and events that can be switched at run time, through the
// control FIFO or scheduled with --at. A command that changes a setting has an option of the same
// meaning on the command line, read by the same parser.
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
inline constexpr int kMostNoiseBytes = 1000;
// Shorter intervals would leave the line no time between the remote units' messages.
inline constexpr double kShortestInterval = 0.1;
inline constexpr int kHighestNodeAddress = 15;

// False with a message in `error` ("loss: expected a percentage from 0 to 100") when the line is
// not a control command.
bool parseControlCommand(std::string_view line, ControlCommand& command, std::string& error);
// The command `name` with `arguments`; false with the rule they break in `why`.
bool parseControlArguments(std::string_view name, std::string_view arguments,
                           ControlCommand& command, std::string& why);
// How the command's arguments are written in a usage ("PCT", "on|off"); empty for an unknown one.
std::string_view controlArgumentsUsage(std::string_view name);

// One line per command, for --help.
std::string controlCommandSummary();

}  // namespace kl::sim
