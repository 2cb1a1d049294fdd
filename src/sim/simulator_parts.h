// The simulator's parts as its files share them: the line to the terminal (simulator_line.cpp),
// the radio network behind the unit (simulator_radio.cpp), the local unit (simulator_unit.cpp)
// and run-time control (simulator_control.cpp). Not for use outside the simulator.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/simulator.h"

namespace kl::sim {

// --- shared helpers (simulator.cpp)

// A trace line at the present moment, unless the trace is off.
void note(SimState& st, std::string_view who, std::string_view what);
// The same for what one local unit sees; with several local units, the line names it.
void note(SimState& st, const LocalUnit& unit, std::string_view who, std::string_view what);
std::string unitLabel(const SimState& st, const LocalUnit& unit);
// True with the given chance; draws from the seeded generator only for 0 < percent < 100.
bool chance(SimState& st, double percent);
// Neither silent nor in the middle of a warm reset.
bool unitAnswers(const SimState& st, const LocalUnit& unit);
// The terminal has set a speed on the line that the unit does not use.
bool mismatched(const LocalUnit& unit);
size_t unitIndex(const SimState& st, const LocalUnit& unit);
LocalUnit* findLocalUnit(SimState& st, int address);
std::string secondsText(double seconds);
std::string addresses(int destination, int source);
std::string dataPacketText(std::string_view frame);
void addTimer(SimState& st, double at, TimerKind kind, ControlCommand command = {},
              std::string text = {}, size_t unit = 0);
void dropTimers(SimState& st, TimerKind kind, size_t unit = 0);

// --- the line (simulator_line.cpp): the queue of frames for the terminal and their pacing

void queueFrame(SimState& st, LocalUnit& unit, Bytes bytes, OutKind kind, double notBefore,
                bool fromRadio, std::string trace);
void queueNoise(SimState& st, LocalUnit& unit, int length);
// Send what is due on the line, byte by byte at the line's speed.
void pumpLine(SimState& st, LocalUnit& unit);
// When the line next has something to do; infinity when nothing waits for it.
double nextLineEventTime(const SimState& st, const LocalUnit& unit);

// --- the radio network (simulator_radio.cpp): the remote units, the local units to one another

RemoteUnit* findRemote(SimState& st, int address);
// One packet text from a remote unit, as the local unit hands it on to the terminal.
void queueRemotePacket(SimState& st, LocalUnit& unit, RemoteUnit& remote, const Bytes& packetText,
                       double at);
// Packet texts from a remote unit, over the radio to the local unit and on to the terminal.
void sendFromRemote(SimState& st, LocalUnit& unit, RemoteUnit& remote,
                    const std::vector<Bytes>& packets, double start, std::string_view what);
// The remote unit whose turn it is to speak, with the text of its next message of its own.
RemoteUnit& nextSpeaker(SimState& st, std::string& text);
// The next remote unit in turn sends a message of its own to a local unit, each in turn.
void talk(SimState& st);
std::string longMessage(int length);
// A broadcast packet goes to every unit the radio reaches; none answers for it.
RelayResult relayBroadcast(SimState& st, LocalUnit& unit, const FromTerminal& packet);
// A packet for one unit, tried up to kRadioAttempts times until it is answered.
RelayResult relayAddressed(SimState& st, LocalUnit& unit, const FromTerminal& packet);

// --- the local unit (simulator_unit.cpp): frames from the terminal and commands

void handleFrames(SimState& st, LocalUnit& unit, const std::vector<FromTerminal>& frames);

// --- run-time control (simulator_control.cpp)

void runControl(SimState& st, const ControlCommand& command, std::string_view text);
void fireTimer(SimState& st, const Timer& timer);

}  // namespace kl::sim
