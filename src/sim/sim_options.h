// klsim's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/option_table.h"
#include "sim/control.h"
#include "sim/geodesy.h"

namespace kl::sim {

struct ScheduledCommand {
  double at = 0;  // seconds after start
  ControlCommand command;
  std::string text;  // as given, for the trace
};

// --drive LAT,LON,BEARING,SPEED: from the start point along a great circle.
struct Drive {
  GeoPoint start;
  double bearing = 0;  // degrees
  double speed = 0;    // metres a second
};

// A local unit of its own on the network: --unit ADDRESS:LINK.
struct UnitLink {
  int address = 1;
  std::string linkPath;
};

struct SimOptions {
  std::string linkPath = "./COM2";
  int address = 1;
  std::vector<UnitLink> units;  // empty: the one unit of --link and --address
  std::vector<int> remotes{2, 3};
  int baud = 4800;
  bool followBaud = true;
  // Each frame handed to the line in one piece when its last byte is due, in place of byte by
  // byte: the terminal's tick-based reader then never splits a frame.
  bool wholeFrames = false;

  double radioTime = 0.1;  // one radio attempt, each way together
  double frameGap = 0.15;  // quiet line between two frames to the terminal
  double echoDelay = 0.3;
  double resetTime = 1.5;
  uint32_t seed = 1;

  double lossPercent = 0;
  double answerLossPercent = 0;
  double statusLossPercent = 0;
  double unknownStatusPercent = 0;
  bool silent = false;
  bool wrongAck = false;
  bool batteryOk = true;
  bool selfTestPasses = true;
  bool echo = true;
  double talkInterval = 0;   // 0: remote units speak only when spoken to
  double noiseInterval = 0;  // 0: no line noise
  int noiseBytes = 8;
  // Messages of the remote units' own and bursts of noise in turn, each as soon as the line is
  // free again, with no radio time: the most traffic the line carries.
  bool flood = false;

  // Where the local units are: the remote units stay at the start point (the base).
  std::string nmeaPath;  // empty: no GPS receiver
  std::optional<Drive> drive;
  std::string routePath;
  std::vector<GeoPoint> route;  // one point a second, looped
  double rangeMetres = 0;       // 0: distance costs nothing
  double clockStart = 0;        // UTC at time 0, seconds since 1970

  std::vector<ScheduledCommand> events;
  std::string controlPath;  // empty: no control FIFO
  std::string tracePath;    // empty: standard output
  bool quiet = false;       // no trace at all

  // Which of these the command line gave.
  bool linkGiven = false;
  bool addressGiven = false;
  bool remotesGiven = false;
};

// The local units, each with its address and its link.
std::vector<UnitLink> localUnits(const SimOptions& options);

using ParseOutcome = OptionsOutcome;

// args without the program name. On Error, `error` says what was wrong.
ParseOutcome parseSimOptions(const std::vector<std::string>& args, SimOptions& options,
                             std::string& error);

// Every option with the field of `options` it sets. The faults are given as the control commands
// they stand for ("--silent" is "silent on", "--loss 30" is "loss 30").
std::vector<OptionSpec> simOptionTable(SimOptions& options);

// What a control command changes in the settings, at start-up and at run time alike; the
// commands that are events (noise, unplug, lost, long, send) change nothing.
void applySetting(SimOptions& settings, const ControlCommand& command);

std::string usageText();
std::string versionText();

}  // namespace kl::sim
