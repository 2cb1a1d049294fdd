// The unattended range test: numbered messages sent as ENTER sends them, through the same
// operations an operator drives (the message line, the sender, the reader, the status decoder) on
// the console model, with no display. These steps run on any device services, so the tests drive
// them in virtual time; the host program adds the port, the progress line and the signals.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/terminal_state.h"
#include "record/link_statistics.h"

namespace kl {

struct RangeTestPlan {
  long long count = 100;         // 0: until stopped
  double intervalSeconds = 1.0;  // start to start
  std::optional<int> toAddress;  // none: the configured TO address
  bool broadcast = false;
  std::string text = "RANGE TEST {n}";
  double statusTimeoutSeconds = 5.0;
  // Each message's echo is awaited (from the TO address) up to this long after its last packet's
  // outcome; the text then names its message ({n}).
  bool echo = false;
  double echoTimeoutSeconds = 5.0;
  // Below this echo rate the test ends with exit status 1, said on standard error.
  std::optional<double> minEchoPercent;
};

// Put the plan's destination into the terminal state (the TO address or broadcast).
void applyRangeDestination(TerminalState& ts, const RangeTestPlan& plan);

// Send `text` as ENTER sends it and run the loop's passes until its message has ended: every
// packet answered, a fault, the time-out, or a status that has not come within
// `statusTimeoutSeconds` (then the message ends as ESC ends it, and the packet number moves on as
// a decoded status would move it, so that a late reply is never taken for the next packet's).
void runRangeExchange(TerminalState& ts, const std::string& text, double statusTimeoutSeconds);
// One pass of the loop; where it continues the loop at an entry, through that entry.
void runOnePass(TerminalState& ts);
// Serve the line (messages that remote units send) until the device clock reaches `until`.
void serveLineUntil(TerminalState& ts, double until);

// Send the plan's messages, one every interval (an exchange that takes longer is followed at
// once); `afterEach` hears the number of each message once it has ended (with an echo, once
// its echo has come or its time is up). Returns the messages
// sent. Leaves by exception only as the loop's operations do (a termination request).
long long runRangeMessages(TerminalState& ts, const RangeTestPlan& plan,
                           const std::function<void(long long done)>& afterEach);

}  // namespace kl

namespace kl {

class DeviceServices;
struct SessionRecord;

// How the range test shows its progress: a line rewritten in place (on a terminal, at most ten
// times a second) or one plain line per message.
enum class ProgressStyle { none, inPlace, linePerMessage };

// The progress after `done` messages of `count` (0: no end set).
std::string progressLine(const LinkStatistics& statistics, long long done, long long count);
// The plain line for message `done`.
std::string messageLine(const LinkStatistics& statistics, long long done);

struct RangeTestResult {
  int exitStatus = 0;
  std::string standardError;  // why the unit or the port could not be used
  int signal = 0;             // the signal that ended it, if one did
};

// The whole range test on `devices`: the settings from RFTST.CFG (or the defaults), the port, one
// poll series, the messages, then the records closed. The first SIGINT ends it early as planned;
// another ending signal ends it with 128 + N. `record` must have been started.
// The session ends with `exitStatus`: a packet still waiting has ended without a status, then the
// summary and end events go into the log and the chart is written.
void closeRecording(SessionRecord& record, TerminalState& ts, int exitStatus);

// The headless start after the session event: the port, then one poll series. False when the
// unit or the port cannot be used, or a signal ended it first: `result` says why, and the records
// are closed.
bool startHeadlessUnit(TerminalState& ts, SessionRecord& record, RangeTestResult& result);

// The session's events go to `events`, which hands them to `record` among its sinks (the progress
// is told from its statistics).
RangeTestResult runRangeTest(DeviceServices& devices, const RangeTestPlan& plan,
                             std::optional<double> minDeliveryPercent, SessionRecord& record,
                             EventSink& events, ProgressStyle progress);

}  // namespace kl
