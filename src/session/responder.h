// The far end of a round trip: headless like the range test, it sends every whole message
// addressed to its unit back to the unit that sent it, with the same bytes, through the same
// operations ENTER uses. Messages that come meanwhile wait in a short queue; a message that is
// the responder's own echo coming back is not echoed again, so two echoing ends cannot bounce
// one message for ever.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/terminal_state.h"
#include "record/echo_statistics.h"
#include "record/session_record.h"
#include "session/range_test.h"

namespace kl {

class DeviceServices;

struct ResponderPlan {
  long long count = 0;  // echoes to send, then the end; 0: until stopped
  double statusTimeoutSeconds = 5.0;
};

inline constexpr size_t kResponderQueueLimit = 16;
// A message the responder sent to a unit within this long is its own echo when it comes back.
inline constexpr double kOwnEchoSeconds = 10;

struct EchoRequest {
  int from = 0;
  std::string text;
};

// What the responder has to send and what it has sent lately.
struct ResponderQueue {
  std::deque<EchoRequest> waiting;
  struct Sent {
    int to = 0;
    std::string text;
    double at = 0;  // when its sending ended
    bool sending = false;
  };
  std::deque<Sent> recent;
};

// A whole message from `from` at `at`: queued, or the reason it is not echoed.
std::optional<NotEchoedReason> admitMessage(ResponderQueue& queue, int from,
                                            const std::string& text, double at);

// What the responder did, as its own sink counts it (the session's statistics count only when
// a record is asked for).
struct ResponderTally {
  ResponderStatistics echoes;
  LastOutcome lastOutcome;           // of the latest packet sent
  std::optional<double> lastEchoAt;  // when the latest echo ended
  int lastTo = 0;
};

// Echo messages until `plan.count` have been sent (for ever with 0). `afterEach` hears the
// count after each echo; `idle`, when set, is called while nothing is to be sent, at least every
// `idleSeconds`. `tally` counts what the responder did. Leaves by exception only as the loop's
// operations do (a termination request).
void runResponderEchoes(TerminalState& ts, const ResponderPlan& plan, ResponderTally& tally,
                        const std::function<void(long long echoed)>& afterEach,
                        const std::function<void()>& idle = {}, double idleSeconds = 0.1);

// "echoed 12 of 12 messages from 2; last 0.4 s ago"; without an echo yet, "echoed 0 of 0
// messages".
std::string responderProgressLine(const ResponderStatistics& tally,
                                  std::optional<double> secondsSinceLast);
// The plain line for each echo: "echo 3 to 2: RX OK, 52 ms".
std::string responderEchoLine(long long echoed, int to, const LastOutcome& outcome);

// The whole responder on `devices`: the settings from RFTST.CFG (or the defaults), the port, one
// poll series, the echoes, then the records closed. SIGINT ends it as planned (status 0); another
// ending signal with 128 + N.
RangeTestResult runResponder(DeviceServices& devices, const ResponderPlan& plan,
                             SessionRecord& record, EventSink& events, ProgressStyle progress);

// On the host: the records started, progress on standard output, the summary when asked for.
// Returns the exit status.
int runResponderSession(const ResponderPlan& plan, const RecordOptions& options);

}  // namespace kl
