/*
 * Checks the simulated clock, serial port and naps that other tests run on, and the rig that
 * drives a terminal with them. Time moves only when a test advances it or a nap skips ahead to the
 * next event, so results do not depend on the machine's speed. Bytes and callbacks are queued for
 * a moment and take effect once the clock reaches it.
 */
#include "device/virtual_devices.h"

#include <gtest/gtest.h>

#include "device/clock.h"
#include "device/console.h"
#include "support/rig.h"

namespace kl {
namespace {

TEST(VirtualDevices, ClockAdvancesInWholeTicks) {
  VirtualDevices dev(100.0);
  const double first = dev.secondsSinceMidnight();
  dev.advanceTo(100.0 + kTickSeconds / 4);
  EXPECT_EQ(dev.secondsSinceMidnight(), first) << "readings less than a tick apart are equal";
  dev.advanceTo(first + kTickSeconds * 1.01);
  EXPECT_NEAR(dev.secondsSinceMidnight() - first, kTickSeconds, 1e-9);
}

TEST(VirtualDevices, TickNapEndsAtTheNextTickOrAnEarlierEvent) {
  Console console;
  VirtualDevices dev(100.0);
  const double tick = nextTickAfter(100.0);
  dev.nap(console, kWakeOnTick);
  EXPECT_DOUBLE_EQ(dev.now(), tick);

  bool ran = false;
  // One millisecond is far less than a tick, so the event comes first and must end the nap.
  dev.schedule(0.001, [&] { ran = true; });
  dev.nap(console, kWakeOnTick);
  EXPECT_TRUE(ran);
  EXPECT_NEAR(dev.now(), tick + 0.001, 1e-9);
}

TEST(VirtualDevices, BytesArriveAtTheirTimesAndOnlyOnAnOpenPort) {
  Console console;
  VirtualDevices dev;
  int32_t count = 0;
  EXPECT_EQ(dev.bytesWaiting(count), kPortNotOpen);
  ASSERT_EQ(dev.openSerial("COM2:4800,N,8,1,RS,CD0,DS0,CS0", 2048), kNoError);
  EXPECT_EQ(dev.openSerial("COM2:4800,N,8,1,RS,CD0,DS0,CS0", 2048), kPortAlreadyOpen);

  // The bytes are due after 0.1, 0.11 and 0.12 s. The nap ends at the first, so one is waiting;
  // 0.05 s later all three are, and asking for five returns just those.
  dev.deliver("abc", 0.1, 0.01);
  dev.nap(console, kWakeOnSerial);  // no time limit: wakes when the first byte has arrived
  ASSERT_EQ(dev.bytesWaiting(count), kNoError);
  EXPECT_EQ(count, 1);
  dev.advanceTo(dev.now() + 0.05);
  std::string bytes;
  dev.readBytes(5, bytes);
  EXPECT_EQ(bytes, "abc");
}

TEST(VirtualDevices, AQuietNapWithoutTimeLimitIsReported) {
  Console console;
  VirtualDevices dev;
  // Nothing is scheduled and there is no time limit, so no event could end this nap; it throws
  // instead of hanging.
  EXPECT_THROW(dev.nap(console, kWakeOnKey), VirtualDevices::Quiescent);
}

TEST(Rig, HandsControlBackWhileTheTerminalWaitsForAKey) {
  test::Rig rig;
  std::string got;
  // run returns although the loop has not: with no key to give, the nap hands control back, and
  // press resumes it.
  rig.run([&](TerminalState& ts) {
    for (;;) {
      std::string key = ts.devices.pollKey();
      if (!key.empty()) {
        got = key;
        return;
      }
      ts.devices.nap(ts.console, kWakeOnKey);
    }
  });
  EXPECT_FALSE(rig.finished());
  rig.press("x");
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(got, "x");
}

}  // namespace
}  // namespace kl
