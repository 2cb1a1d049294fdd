// The range test on the host's own device services (no display, no keyboard), against a unit on
// the far side of a pty linked as COM2 in a working directory of the test's own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "device/host_devices.h"
#include "device/port_probe.h"
#include "record/session_record.h"
#include "session/range_test.h"
#include "support/pty_unit.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

class RangeTestOnTheHost : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(unit.ready()) << unit.error();
    ASSERT_TRUE(unit.addLink("COM2"));
    std::string error;
    RecordOptions options;
    options.summary = true;  // as the range test always asks
    ASSERT_TRUE(startRecording(record, options, error));
  }
  RangeTestResult run(const RangeTestPlan& plan) {
    HostDevices host(HostDisplay::none);
    host.onPortChange = [this](const PortChange& change) { record.record(change); };
    return runRangeTest(host, plan, std::nullopt, record, record, ProgressStyle::none);
  }

  test::PtyUnit unit;
  SessionRecord record;
};

TEST_F(RangeTestOnTheHost, AUnitThatNeverAnswersTheOnePollSeriesEndsItWithStatusThree) {
  unit.setAnswering(false);
  const RangeTestResult result = run(RangeTestPlan{});
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.standardError,
            "kltest: the unit on COM2: did not answer the address poll (8 tries)\n");
  EXPECT_EQ(unit.pollsHeard(), 8);
}

// The unit answers the poll but never echoes a lead byte; Ctrl+C in the middle of the first
// message's tries ends the test as planned: status 0, the packet ended without a status.
TEST_F(RangeTestOnTheHost, TheFirstCtrlCEndsTheTestEarlyAsPlanned) {
  std::thread interrupter([this] {
    // The first lead byte heard: the first message's tries have begun.
    if (unit.waitForPolls(1, 10s) && unit.waitForHeard("\x21", 10s)) ::kill(::getpid(), SIGINT);
  });
  RangeTestPlan plan;
  plan.count = 0;  // until Ctrl+C
  const RangeTestResult result = run(plan);
  interrupter.join();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.signal, 0);
  ASSERT_EQ(record.statistics.destinations.size(), 1u);
  EXPECT_EQ(record.statistics.destinations[0].messages, 1);
  // The packet in flight when the test was stopped is interrupted, apart from the packets sent.
  EXPECT_EQ(record.statistics.destinations[0].interrupted, 1);
  EXPECT_EQ(record.statistics.destinations[0].noStatus, 0);
  EXPECT_EQ(record.statistics.destinations[0].packetsSent, 0);
  EXPECT_NE(unit.heard().find('\x21'), std::string::npos) << "the lead byte went out";
}

// A device that is never a serial port is refused before a byte is written, with its reason on
// standard error.
TEST_F(RangeTestOnTheHost, APortThatIsThePtyMultiplexerIsRefusedWithItsReason) {
  setPortDeviceOverrides("", "/dev/ptmx");
  const RangeTestResult result = run(RangeTestPlan{});
  setPortDeviceOverrides("", "");
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.standardError, "kltest: COM2: " + deviceAfterLinks("/dev/ptmx") +
                                      ": the pseudo-terminal multiplexer\n");
  EXPECT_EQ(unit.pollsHeard(), 0);
}

}  // namespace
}  // namespace kl
