// Any bytes as gpsd's output, in pieces of any size: the stream keeps no more than one line's
// bound, says connected at most once, marks a change of fix only when the fix changed, and a
// fresh fix is one that a report gave.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/gpsd_reports.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kl;
  fuzz::Input input(data, size);
  GpsdStream stream;
  std::vector<GpsChange> changes;
  double now = 0;
  while (!input.empty()) {
    const size_t piece = input.byte() % 64 + 1;
    takeGpsdBytes(stream, input.bytes(piece), now, changes);
    now += 0.25;
    if (stream.pending.size() > 64 * 1024) fuzz::fail("a line kept past its bound");
    const auto fix = freshFix(stream, now);
    if (fix && fix->mode == FixMode::none) fuzz::fail("a fresh fix without a fix");
    if (fix && (fix->at > now || now - fix->at > kFixFreshSeconds)) fuzz::fail("a stale fix");
  }
  int connected = 0;
  std::optional<FixMode> last;
  for (const GpsChange& change : changes) {
    if (change.kind == GpsChangeKind::connected) ++connected;
    if (change.kind == GpsChangeKind::lost) fuzz::fail("lost without a socket");
    if (change.kind == GpsChangeKind::fix || change.kind == GpsChangeKind::noFix) {
      const FixMode mode = change.kind == GpsChangeKind::noFix ? FixMode::none : change.mode;
      if (change.kind == GpsChangeKind::fix && mode == FixMode::none) fuzz::fail("a fix of none");
      if (last == mode) fuzz::fail("a change of fix that changed nothing");
      last = mode;
    }
  }
  if (connected > 1) fuzz::fail("connected twice");
  return 0;
}
