// A range test on the rig's virtual devices with its records, as the program runs one: every
// event and port change to the session record, the records closed at the end.
#pragma once

#include <functional>
#include <string>

#include "device/virtual_devices.h"
#include "record/session_record.h"
#include "session/range_test.h"
#include "support/rig.h"

namespace kl::test {

// Wall times from the virtual clock: 2024-03-01 00:00 UTC (an hour east) plus the seconds run.
std::function<WallTime()> virtualWallClock(const VirtualDevices& dev);

// Runs `plan` to its end on `rig` with `record` started; returns what the session printed at
// the end.
std::string runRecordedRangeTest(Rig& rig, SessionRecord& record, const RangeTestPlan& plan);

}  // namespace kl::test
