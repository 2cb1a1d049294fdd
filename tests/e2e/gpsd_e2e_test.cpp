// The gpsd client against Debian's gpsd on a private port, fed NMEA on a pseudo-terminal as a
// GPS receiver feeds it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/gps_client.h"
#include "support/gpsd_process.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kLat = 45.0701234;
constexpr double kLon = -7.6869876;
constexpr double kAltitude = 239.4;

double seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

class RealGpsd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver.ready());
    port = test::freeLoopbackPort();
    ASSERT_GT(port, 0);
    gpsd.emplace(scratch.path(), port, receiver.device());
    ASSERT_TRUE(gpsd->start()) << gpsd->error();
  }

  // One second of the receiver's time a call, so that gpsd sees a new fix each time.
  void feed() { receiver.send(test::nmeaFix(kLat, kLon, kAltitude, utc++)); }

  // Connects as kltest does at the start, once gpsd listens.
  void connect() {
    std::string error = "never tried";
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      feed();
      error = openGpsClient(client, {.host = "localhost", .port = port}, seconds());
      if (error.empty()) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << error << "\n" << test::readWholeFile(scratch.path() / "gpsd.log");
  }

  // Feeds the receiver and services the client until a change of `kind` comes (or 20 s pass).
  // Changes that one read brings after the awaited one wait for the next call.
  std::optional<GpsChange> waitFor(GpsChangeKind kind) {
    const auto deadline = Clock::now() + 20s;
    while (true) {
      while (!unread.empty()) {
        GpsChange change = std::move(unread.front());
        unread.erase(unread.begin());
        seen.push_back(change.kind);
        if (change.kind == kind) return change;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      feed();
      const GpsWait wait = gpsWait(client);
      pollfd entry{.fd = wait.fd,
                   .events = static_cast<short>(wait.forWriting ? POLLOUT : POLLIN),
                   .revents = 0};
      ::poll(&entry, wait.fd >= 0 ? 1 : 0, 200);
      serviceGpsClient(client, seconds(), unread);
    }
  }

  // What to read when a wait fails: gpsd's own words and the changes seen so far.
  std::string story() {
    std::string text = "changes seen:";
    for (const GpsChangeKind kind : seen) text += " " + std::to_string(static_cast<int>(kind));
    return text + "\ngpsd.log:\n" + test::readWholeFile(scratch.path() / "gpsd.log");
  }

  test::ScratchDirectory scratch;
  test::FakeReceiver receiver;
  int port = 0;
  std::optional<test::GpsdProcess> gpsd;
  GpsClient client;
  std::time_t utc = std::time(nullptr);
  std::vector<GpsChange> unread;
  std::vector<GpsChangeKind> seen;
};

TEST_F(RealGpsd, ReportsItsReceiverAndTheFixTheReceiverTells) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto connected = waitFor(GpsChangeKind::connected);
  ASSERT_TRUE(connected) << story();
  EXPECT_FALSE(connected->version.empty());
  EXPECT_EQ(connected->device, receiver.device());

  const auto fix = waitFor(GpsChangeKind::fix);
  ASSERT_TRUE(fix) << story();
  EXPECT_EQ(fix->mode, FixMode::threeD);
  const auto position = gpsFix(client, seconds());
  ASSERT_TRUE(position);
  EXPECT_NEAR(position->lat, kLat, 1e-7);
  EXPECT_NEAR(position->lon, kLon, 1e-7);
  ASSERT_TRUE(position->altitude);
  EXPECT_NEAR(*position->altitude, kAltitude, 0.05);
}

TEST_F(RealGpsd, GpsdStoppedIsLostAndItsReturnIsFoundByItself) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(waitFor(GpsChangeKind::fix)) << story();

  ASSERT_TRUE(gpsd->stop());
  ASSERT_TRUE(waitFor(GpsChangeKind::lost)) << story();
  EXPECT_FALSE(gpsFix(client, seconds() + kFixFreshSeconds)) << "positions stop";

  ASSERT_TRUE(gpsd->start()) << gpsd->error();
  const auto connected = waitFor(GpsChangeKind::connected);
  ASSERT_TRUE(connected) << story();
  EXPECT_EQ(connected->device, receiver.device());
  ASSERT_TRUE(waitFor(GpsChangeKind::fix)) << story();
  EXPECT_TRUE(gpsFix(client, seconds()));
  const std::vector<GpsChangeKind> expected = {GpsChangeKind::connected, GpsChangeKind::fix,
                                               GpsChangeKind::lost, GpsChangeKind::connected,
                                               GpsChangeKind::fix};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kl
