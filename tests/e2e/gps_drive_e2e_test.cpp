// kltest with positions against a real gpsd fed by klsim's NMEA line: a range test driving out
// past the simulated range, gpsd going away and coming back mid-run, and no gpsd at all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record/json_reader.h"
#include "sim/geodesy.h"
#include "support/gpsd_process.h"
#include "support/klsim_session.h"
#include "support/scratch_directory.h"
#include "support/shell_run.h"

namespace kl::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;
constexpr double kStartLat = 52.2053;
constexpr double kStartLon = 0.1218;
constexpr double kBearing = 60;
constexpr double kSpeed = 10;         // m/s
// At 10 m/s the unit passes both edges of the loss model during one run: 0.7 × 150 = 105 m after
// about 10 s and 1.3 × 150 = 195 m after about 20 s.
constexpr double kRangeMetres = 150;  // klsim: no loss to 105 m, all lost from 195 m

// Attempts one TCP connection to the loopback address and closes it at once. If no socket could be
// made, connect fails on the bad descriptor and the answer is false, the same as for a refused
// connection.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Retries for up to 20 s. kltest gives up with status 3 when the connection is refused, so the
// fixture must not start one before gpsd accepts connections.
bool waitUntilListening(int port) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (listening(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Reads the log from its beginning on each call, so it can be polled while kltest is still
// writing. A missing file gives an empty result, and a line that does not parse is skipped without
// an error.
std::vector<JsonValue> logLines(const std::filesystem::path& path) {
  std::vector<JsonValue> lines;
  std::ifstream log(path);
  for (std::string line; std::getline(log, line);) {
    // A line still being written has no line end yet: only whole lines are read.
    if (log.eof()) break;
    if (auto parsed = JsonReader::parse(line)) lines.push_back(*parsed);
  }
  return lines;
}

// kltest started in `directory` with its output in files, not waited for.
struct KltestProcess {
  // Positive only while there is a child still to be reaped. Both the destructor and wait() depend
  // on this.
  pid_t pid = -1;
  ~KltestProcess() {
    // A failed ASSERT leaves the test early, so a child still running is killed and reaped here.
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // True means only that the fork succeeded. A failed chdir or exec shows up later, as status 126
  // or 127 from wait().
  bool start(const std::filesystem::path& directory, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{std::string(KL_BUILD_DIR) + "/kltest"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::string out = (directory / "stdout.txt").string();
    const std::string err = (directory / "stderr.txt").string();
    pid = ::fork();
    // The parent, or a failed fork with -1, returns here; everything below runs in the child. The
    // child leaves through _exit, so it never runs the test program's exit handlers or flushes its
    // copy of buffered output.
    if (pid != 0) return pid > 0;
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    // The pointers refer to the strings in `words`, which must stay alive and unchanged until
    // execv. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The exit status, or -1 when it had not ended within `limit`.
  int wait(std::chrono::seconds limit) {
    // Polls without blocking so that the limit can be kept. After a timeout the pid is left in
    // place, and the destructor then kills the child.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The child is reaped and its pid may be reused, so it is forgotten before the destructor
        // could signal a stranger.
        pid = -1;
        // Death by a signal becomes 128 plus its number, for example 137 for SIGKILL, so it cannot
        // pass for a normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
};

// klsim driving away from the base with its GPS line, and gpsd reading that line.
class GpsDrive : public ::testing::Test {
 protected:
  // The order matters: gpsd is given the GPS link as its source, so the link must exist first, and
  // the port must be known before gpsd and the --gps option can name it. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    if (::access("/usr/sbin/gpsd", X_OK) != 0) GTEST_SKIP() << "gpsd is not installed";
    ASSERT_TRUE(sim.ready()) << sim.error();
    ASSERT_TRUE(sim.waitForTrace("NMEA link ./GPS")) << sim.trace();
    sim.writeConfiguration();
    port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    gpsd.emplace(sim.directory(), port, (sim.directory() / "GPS").string());
    ASSERT_TRUE(gpsd->start()) << gpsd->error();
    ASSERT_TRUE(waitUntilListening(port)) << readWholeFile(sim.directory() / "gpsd.log");
  }
  std::string gpsOption() const { return "--gps=localhost:" + std::to_string(port); }
  // Runs a range test to its end; returns its exit status.
  int rangeTest(const std::vector<std::string>& extra) {
    // The result is -1 both when kltest could not be started and when it was still running after
    // 120 s; in the second case leaving this function kills it.
    std::vector<std::string> arguments{"--range-test", gpsOption(), "--interval", "1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    KltestProcess kltest;
    if (!kltest.start(sim.directory(), arguments)) return -1;
    return kltest.wait(120s);
  }
  // Each start truncates stdout.txt and stderr.txt, so this shows the latest run in the directory
  // only.
  std::string output(const char* name) const { return readWholeFile(sim.directory() / name); }

  // The drive argument comes out as "52.205300,0.121800,60.000000,10.000000". The test passes
  // --base through the same conversion, so the base and the start of the drive are the same point.
  KlsimSession sim{{"--nmea", "./GPS", "--drive",
                    std::to_string(kStartLat) + "," + std::to_string(kStartLon) + "," +
                        std::to_string(kBearing) + "," + std::to_string(kSpeed),
                    "--range", std::to_string(kRangeMetres), "--seed", "7"}};
  int port = 0;
  // Built in SetUp because it needs the port. Declared after `sim`, it is destroyed first, while
  // the session's directory still exists.
  std::optional<GpsdProcess> gpsd;
};

// The packet outcomes in the log that carry a position.
int placedOutcomes(const std::vector<JsonValue>& lines) {
  int placed = 0;
  for (const JsonValue& line : lines) {
    const std::string event = line.str("event");
    // Packets that failed count as well as answered ones, since the maps are expected to show a
    // point for both. Outcomes logged without a fix are left out.
    if ((event == "status" || event == "timeout" || event == "no_status") && line.find("pos")) {
      ++placed;
    }
  }
  return placed;
}

TEST_F(GpsDrive, ARangeTestPastTheRangeFollowsTheRouteAndDeliveryFallsWhereTheModelPutsIt) {
  ASSERT_EQ(
      rangeTest({"--count", "22", "--band", "20", "--log", "drive.jsonl", "--map", "drive.geojson",
                 "--base", std::to_string(kStartLat) + "," + std::to_string(kStartLon)}),
      0)
      << output("stdout.txt") << output("stderr.txt") << sim.diagnostics();

  const std::vector<JsonValue> lines = logLines(sim.directory() / "drive.jsonl");
  const sim::GeoPoint start{kStartLat, kStartLon};
  int positions = 0;
  double farthest = 0;
  for (const JsonValue& line : lines) {
    const JsonValue* pos = line.find("pos");
    if (pos == nullptr) continue;
    ++positions;
    const sim::GeoPoint at{pos->num("lat"), pos->num("lon")};
    const double distance = pos->num("distance_m");
    EXPECT_NEAR(distance, sim::distanceMetres(start, at), 0.1) << "measured from the base";
    // Close to the start a tiny position error turns the bearing a long way, so the direction is
    // checked only beyond 5 m. At 200 m the 1 m bound allows about 0.3 degrees. The sine also
    // makes a difference of 359 degrees equal to one of -1.
    if (distance > 5) {
      // Off the drive's line by the sine of the bearing's error.
      const double offBearing = (sim::bearingDegrees(start, at) - kBearing) * kPi / 180;
      EXPECT_LT(std::abs(distance * std::sin(offBearing)), 1.0) << line.str("time");
    }
    EXPECT_GE(distance, farthest - 1) << "the drive only goes away from the base";
    farthest = std::max(farthest, distance);
  }
  EXPECT_GT(positions, 30);
  // The limit is 1.3 × 150 + 2 × 10 = 215 m, which is also where the bands below start to count as
  // dead.
  EXPECT_GT(farthest, 1.3 * kRangeMetres + 2 * kSpeed) << "the drive went out past the range";

  // The figures are expected in the last line but one. The size check comes first because the
  // unsigned subtraction would wrap on a shorter log.
  const JsonValue* distance =
      lines.size() >= 2 ? lines[lines.size() - 2].find("distance") : nullptr;
  ASSERT_NE(distance, nullptr) << "the summary's distance figures";
  const JsonValue* bands = distance->find("bands");
  ASSERT_NE(bands, nullptr);
  // A fix is up to a second old and a status up to a second late: 40 m at this speed.
  constexpr double kSlack = 2 * kSpeed;
  int clear = 0;
  int dead = 0;
  for (const JsonValue& band : bands->items) {
    // Only bands ending by 105 - 20 = 85 m must be free of loss, and only those starting at 215 m
    // or more must deliver nothing. Bands between these limits are not judged, as their outcome
    // depends on chance and timing.
    if (band.num("to_m") <= 0.7 * kRangeMetres - kSlack) {
      ++clear;
      EXPECT_EQ(band.num("delivered"), band.num("packets")) << band.num("from_m") << " m";
    }
    if (band.num("from_m") >= 1.3 * kRangeMetres + kSlack) {
      ++dead;
      EXPECT_EQ(band.num("delivered"), 0) << band.num("from_m") << " m";
    }
  }
  // Without these two counts, a log with no bands in the clear or dead zone would pass the loop
  // unchecked.
  EXPECT_GT(clear, 0);
  EXPECT_GT(dead, 0);
  EXPECT_GE(distance->num("range_m"), 0.7 * kRangeMetres - kSlack);
  EXPECT_LE(distance->num("range_m"), 1.3 * kRangeMetres + kSlack);
  EXPECT_NE(output("stdout.txt").find("\nby distance: "), std::string::npos)
      << output("stdout.txt");

  // Each map format read back by Python's own parsers: one point per placed outcome.
  const int placed = placedOutcomes(lines);
  EXPECT_GT(placed, 10);
  // Returns -1 when the map cannot be read, which no count of outcomes can equal. ADD_FAILURE is
  // used because ASSERT macros cannot leave a function that returns a value.
  const auto pointsIn = [this](const std::string& name) -> long {
    const ShellRun reading = runPythonReader("read_map.py", (sim.directory() / name).string());
    if (reading.status != 0) {
      ADD_FAILURE() << name << ": " << reading.output;
      return -1;
    }
    const auto read = JsonReader::parse(reading.output);
    const JsonValue* points = read ? read->find("points") : nullptr;
    return points ? static_cast<long>(points->items.size()) : -1;
  };
  EXPECT_EQ(pointsIn("drive.geojson"), placed);
  // The report draws each map again from its log: the session's own, byte for byte.
  const auto drawnAgain = [this](const std::string& log, const std::string& map) {
    // A new name keeps the session's own map intact for the comparison.
    const std::string again = "again-" + map;
    KltestProcess report;
    EXPECT_TRUE(report.start(sim.directory(), {"--report", log, "--map", again}));
    EXPECT_EQ(report.wait(30s), 0) << output("stderr.txt");
    EXPECT_EQ(output(again.c_str()), output(map.c_str())) << map;
  };
  drawnAgain("drive.jsonl", "drive.geojson");
  // Three packets are enough to compare formats. Each run has its own log, so the report redraws
  // the map from the matching session.
  for (const std::string extension : {"kml", "gpx", "svg"}) {
    const std::string name = "short." + extension;
    const std::string log = "short-" + extension + ".jsonl";
    ASSERT_EQ(rangeTest({"--count", "3", "--log", log, "--map", name}), 0) << output("stderr.txt");
    EXPECT_EQ(pointsIn(name), placedOutcomes(logLines(sim.directory() / log))) << name;
    drawnAgain(log, name);
  }
}

TEST_F(GpsDrive, GpsdGoneMidRunStopsThePositionsWithALostEventAndTheyComeBackWithIt) {
  KltestProcess kltest;
  ASSERT_TRUE(kltest.start(sim.directory(), {"--range-test", gpsOption(), "--count", "0",
                                             "--interval", "0.5", "--log", "gone.jsonl"}));
  // Hands the whole log to the condition at each poll, so conditions count from zero each time and
  // must hold no state between calls.
  const auto waitForLog = [this](const auto& holds) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (holds(logLines(sim.directory() / "gone.jsonl"))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  const auto countOf = [](const std::vector<JsonValue>& lines, const std::string& state) {
    int count = 0;
    for (const JsonValue& line : lines) {
      count += line.str("event") == "gps" && line.str("state") == state ? 1 : 0;
    }
    return count;
  };
  // Positions must be seen to work before gpsd is stopped, or their absence later would prove
  // nothing.
  ASSERT_TRUE(waitForLog([](const std::vector<JsonValue>& lines) {
    return placedOutcomes(lines) >= 2;
  })) << output("stderr.txt");

  ASSERT_TRUE(gpsd->stop());
  ASSERT_TRUE(waitForLog([&](const std::vector<JsonValue>& lines) {
    return countOf(lines, "lost") == 1;
  })) << "a lost event once gpsd is gone";
  // Fresh positions end with gpsd: the statuses after the lost one carry none.
  ASSERT_TRUE(waitForLog([&](const std::vector<JsonValue>& lines) {
    // Three statuses without a position are required, so the check cannot pass merely because
    // nothing was logged after the loss. The radio test must carry on without gpsd.
    int statusesAfter = 0;
    bool afterLost = false;
    for (const JsonValue& line : lines) {
      if (line.str("event") == "gps" && line.str("state") == "lost") afterLost = true;
      if (afterLost && line.str("event") == "status") {
        EXPECT_EQ(line.find("pos"), nullptr) << line.str("time");
        ++statusesAfter;
      }
    }
    return statusesAfter >= 3;
  }));

  // The same object starts gpsd on the same port, so the running kltest can find it again with the
  // address it was given.
  ASSERT_TRUE(gpsd->start()) << gpsd->error();
  ASSERT_TRUE(waitForLog([&](const std::vector<JsonValue>& lines) {
    bool reconnected = false;
    int placedAfter = 0;
    for (const JsonValue& line : lines) {
      if (line.str("event") == "gps" && line.str("state") == "connected" &&
          countOf(lines, "connected") == 2) {
        reconnected = true;
      }
      if (reconnected && line.str("event") == "status" && line.find("pos")) ++placedAfter;
    }
    return placedAfter >= 2;
  })) << "positions come back with gpsd\n"
      << readWholeFile(sim.directory() / "gone.jsonl");

  ::kill(kltest.pid, SIGINT);
  // The count of 0 sets no end, so SIGINT finishes the run, and that must count as a normal exit.
  // Waiting first also means the log is complete when the lost events are counted once more.
  EXPECT_EQ(kltest.wait(30s), 0) << output("stderr.txt");
  EXPECT_EQ(countOf(logLines(sim.directory() / "gone.jsonl"), "lost"), 1);
}

TEST(GpsWithoutGpsd, EndsWithStatusThreeAndTheReasonBeforeThePortIsOpened) {
  ScratchDirectory scratch;
  // Nothing is started on this port, so the connection is refused at once and the exact error text
  // can be compared.
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  for (const char* mode : {"--range-test", "--responder", ""}) {
    SCOPED_TRACE(mode);
    KltestProcess kltest;
    std::vector<std::string> arguments{"--gps=localhost:" + std::to_string(port), "--log",
                                       "never.jsonl"};
    // The empty entry stands for a start with no mode option; passing it on would give kltest an
    // empty argument instead.
    if (*mode != '\0') arguments.emplace_back(mode);
    ASSERT_TRUE(kltest.start(scratch.path(), arguments));
    EXPECT_EQ(kltest.wait(30s), 3);
    EXPECT_EQ(readWholeFile(scratch.path() / "stderr.txt"),
              "kltest: cannot reach gpsd at localhost:" + std::to_string(port) +
                  ": connection refused\n");
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "never.jsonl")) << "nothing was started";
  }
}

}  // namespace
}  // namespace kl::test
