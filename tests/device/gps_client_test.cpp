#include "device/gps_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "device/console.h"
#include "device/host_clock.h"
#include "device/host_devices.h"
#include "support/gpsd_process.h"

namespace kl {
namespace {

// Missing parts take their defaults: an empty text becomes localhost:2947. Brackets around an IPv6
// address are syntax only, so "[::1]:2948" is kept as host "::1" and gets its brackets back when
// shown, where the colons would otherwise run into the port.
TEST(GpsdAddressText, ReadsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* shown;
  };
  const Case cases[] = {
      {"", "localhost", 2947, "localhost:2947"},
      {"gps.example", "gps.example", 2947, "gps.example:2947"},
      {"127.0.0.1:47123", "127.0.0.1", 47123, "127.0.0.1:47123"},
      {"localhost:1", "localhost", 1, "localhost:1"},
      {"host:65535", "host", 65535, "host:65535"},
      {"[::1]:2948", "::1", 2948, "[::1]:2948"},
      {"[fe80::1]", "fe80::1", 2947, "[fe80::1]:2947"},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto address = parseGpsdAddress(c.text, why);
    ASSERT_TRUE(address) << c.text << ": " << why;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(gpsdAddressText(*address), c.shown) << c.text;
  }
}

TEST(GpsdAddressText, RefusesABadHostOrPort) {
  struct Case {
    const char* text;
    const char* why;
  };
  const char* kHost = "expected HOST or HOST:PORT, such as localhost:2947";
  const char* kPort = "expected a port from 1 to 65535";
  // The reason depends on which part fails. A missing port ("localhost:") or a second colon
  // without brackets ("a:b:c") counts as a malformed address, while a port that is there but is
  // out of range, signed or followed by letters gets the port message. 65536 is one past the
  // largest port.
  const Case cases[] = {
      {":2947", kHost},
      {"localhost:", kHost},
      {"a:b:c", kHost},
      {"local host", kHost},
      {"/run/gpsd.sock", kHost},
      {"[::1", "expected HOST or HOST:PORT, an IPv6 address in brackets"},
      {"[::1]2947", "expected HOST or HOST:PORT, an IPv6 address in brackets"},
      {"[]:2947", kHost},
      {"localhost:0", kPort},
      {"localhost:65536", kPort},
      {"localhost:-1", kPort},
      {"localhost:29x", kPort},
      {"localhost:+80", kPort},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(parseGpsdAddress(c.text, why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

// The message repeats the host as the caller gave it, so the name and the numeric address are both
// tried. A failed open must also leave no descriptor behind.
TEST(GpsClientOpen, NothingListeningGivesTheSystemsReason) {
  const int port = test::freeLoopbackPort();
  ASSERT_GT(port, 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    GpsClient client;
    const std::string error = openGpsClient(client, {.host = host, .port = port}, 0);
    EXPECT_EQ(error, "cannot reach gpsd at " + std::string{host} + ":" + std::to_string(port) +
                         ": connection refused");
    EXPECT_EQ(client.fd, -1);
  }
}

// A stand-in for gpsd on the loopback: it takes one client at a time and says what it is told.
class FakeGpsd {
 public:
  FakeGpsd() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname() reads
    // it back below. Tests running side by side therefore don't collide on a port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the kernel completes connections into the backlog by itself. That is why a test
    // can open the client first and call accept() afterwards in the same thread.
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~FakeGpsd() {
    hangUp();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }
  // Waits at most 5 s, so a client that never connects fails the test instead of hanging it. A
  // client already held has to be hung up first, since client_ is overwritten.
  bool accept() {
    pollfd entry{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 5000) != 1) return false;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  // The first line the client sent.
  std::string request() {
    // Reads one byte at a time so that nothing after the newline is consumed. The newline is not
    // returned, and on a timeout or a closed connection the result is whatever came before it.
    std::string line;
    char c = 0;
    pollfd entry{.fd = client_, .events = POLLIN, .revents = 0};
    while (::poll(&entry, 1, 5000) == 1 && ::read(client_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void say(const std::string& lines) {
    // ASSERT leaves only this method, not the calling test; a short write is still recorded as a
    // failure.
    ASSERT_EQ(::write(client_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  void hangUp() {
    if (client_ >= 0) ::close(client_);
    // Makes a second call harmless: the destructor hangs up again even when the test already has.
    client_ = -1;
  }
  void stopListening() {
    ::close(listener_);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another descriptor.
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
};

// Services the client until gpsd's words have arrived: waits on its socket, never a fixed time.
std::vector<GpsChange> serviceUntilChanged(GpsClient& client, double now, size_t wanted = 1) {
  std::vector<GpsChange> changes;
  // At most 100 waits of 100 ms, so about 10 s when nothing arrives. Each pass uses the same
  // `now`, so no retry falls due merely because the test waited. The result can be shorter or
  // longer than `wanted`, and callers check its size.
  for (int pass = 0; pass < 100 && changes.size() < wanted; ++pass) {
    const GpsWait wait = gpsWait(client);
    // Between connections there is no descriptor to wait on, and the passes then run through
    // without a pause.
    if (wait.fd >= 0) {
      pollfd entry{.fd = wait.fd,
                   .events = static_cast<short>(wait.forWriting ? POLLOUT : POLLIN),
                   .revents = 0};
      ::poll(&entry, 1, 100);
    }
    serviceGpsClient(client, now, changes);
  }
  return changes;
}

// A reconnect's connect() finished, as the caller's wait for writing would see it.
void finishConnect(GpsClient& client, double now) {
  std::vector<GpsChange> changes;
  for (int pass = 0; pass < 50 && client.connecting; ++pass) {
    pollfd entry{.fd = client.fd, .events = POLLOUT, .revents = 0};
    ::poll(&entry, 1, 100);
    serviceGpsClient(client, now, changes);
  }
  EXPECT_FALSE(client.connecting);
  // `connecting` also ends when the attempt fails; only an open descriptor shows that it
  // succeeded.
  EXPECT_GE(client.fd, 0);
}

// The release and the receiver's path come in separate lines, and the connected change carries
// both.
constexpr const char* kHello =
    "{\"class\":\"VERSION\",\"release\":\"3.22\"}\n"
    "{\"class\":\"DEVICES\",\"devices\":[{\"class\":\"DEVICE\",\"path\":\"/dev/ttyACM0\"}]}\n";
constexpr const char* kFix =
    "{\"class\":\"TPV\",\"device\":\"/dev/ttyACM0\",\"mode\":3,\"lat\":45.5,\"lon\":7.25,"
    "\"altMSL\":210.5}\n";

TEST(GpsClientSession, AsksForJsonReportsAndReadsThemAsTheyCome) {
  FakeGpsd gpsd;
  GpsClient client;
  ASSERT_EQ(openGpsClient(client, {.host = "127.0.0.1", .port = gpsd.port()}, 100), "");
  ASSERT_TRUE(gpsd.accept());
  // The request is already there although the client has not been serviced yet: opening it sends
  // the request.
  EXPECT_EQ(gpsd.request(), R"(?WATCH={"enable":true,"json":true})");
  const GpsWait wait = gpsWait(client);
  EXPECT_EQ(wait.fd, client.fd);
  EXPECT_FALSE(wait.forWriting);
  EXPECT_FALSE(wait.wakeAt) << "no wake-up beyond gpsd's own reports";

  gpsd.say(kHello);
  std::vector<GpsChange> changes = serviceUntilChanged(client, 100.5);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, GpsChangeKind::connected);
  EXPECT_EQ(changes[0].version, "3.22");
  EXPECT_EQ(changes[0].device, "/dev/ttyACM0");

  gpsd.say(kFix);
  changes = serviceUntilChanged(client, 101);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, GpsChangeKind::fix);
  EXPECT_EQ(changes[0].mode, FixMode::threeD);
  // The fix was taken in at 101, so at 102.9 it is 1.9 s old and still given; at 103.1 it is 2.1 s
  // old and withheld.
  const auto fix = gpsFix(client, 102.9);
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->lat, 45.5);
  EXPECT_EQ(fix->lon, 7.25);
  EXPECT_EQ(fix->altitude, 210.5);
  EXPECT_FALSE(gpsFix(client, 103.1)) << "stale after 2 s";
}

TEST(GpsClientSession, GpsdGoneIsLostOnceThenRetriedEveryTwoSecondsUntilItIsBack) {
  FakeGpsd gpsd;
  GpsClient client;
  ASSERT_EQ(openGpsClient(client, {.host = "127.0.0.1", .port = gpsd.port()}, 0), "");
  ASSERT_TRUE(gpsd.accept());
  gpsd.request();
  gpsd.say(std::string{kHello} + kFix);
  // Takes both changes before the hang-up, so that the next one seen can only be the loss.
  ASSERT_EQ(serviceUntilChanged(client, 1, 2).size(), 2u);

  gpsd.hangUp();
  std::vector<GpsChange> changes = serviceUntilChanged(client, 10);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, GpsChangeKind::lost);
  EXPECT_FALSE(gpsFix(client, 10)) << "no position from a gpsd that is gone";
  GpsWait wait = gpsWait(client);
  EXPECT_EQ(wait.fd, -1);
  // Lost at 10, so the next try is due at 10 + 2 = 12.
  EXPECT_EQ(wait.wakeAt, 12);

  // Not before its time.
  changes.clear();
  serviceGpsClient(client, 11.9, changes);
  EXPECT_EQ(client.fd, -1);

  // gpsd refuses for a while: each failed try waits 2 s more, and says nothing.
  gpsd.stopListening();
  serviceGpsClient(client, 12, changes);
  // A refusal may show at once or only after the connect has been under way; in the second case
  // the client needs more servicing to notice it.
  if (client.connecting) changes = serviceUntilChanged(client, 12.1);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(client.fd, -1);
  // A try that failed at 12 is repeated at 14, one noticed at 12.1 at 14.1, hence the lower bound.
  // Without any wake-up, value_or(0) makes the check fail.
  EXPECT_GE(gpsWait(client).wakeAt.value_or(0), 14);

  FakeGpsd back;
  client.peer.clear();  // a gpsd on another port: start over there
  ASSERT_EQ(openGpsClient(client, {.host = "127.0.0.1", .port = back.port()}, 20), "");
  ASSERT_TRUE(back.accept());
  back.hangUp();
  changes = serviceUntilChanged(client, 21);
  ASSERT_EQ(changes.size(), 1u);
  // This gpsd hung up before sending a word, and the loss is reported all the same.
  EXPECT_EQ(changes[0].kind, GpsChangeKind::lost);
  changes.clear();
  serviceGpsClient(client, 23, changes);
  ASSERT_TRUE(back.accept()) << "the reconnect 2 s after the loss";
  // The connect has to be seen as finished before the request can be expected on the new
  // connection.
  finishConnect(client, 23.1);
  EXPECT_EQ(back.request(), R"(?WATCH={"enable":true,"json":true})");
  back.say(std::string{kHello} + kFix);
  changes = serviceUntilChanged(client, 24, 2);
  ASSERT_EQ(changes.size(), 2u);
  // A new connection announces itself again, with the version and device read afresh.
  EXPECT_EQ(changes[0].kind, GpsChangeKind::connected);
  EXPECT_EQ(changes[1].kind, GpsChangeKind::fix);
  EXPECT_TRUE(gpsFix(client, 24));
}

}  // namespace
}  // namespace kl

namespace kl {
namespace {

// The host devices' naps wait on gpsd's socket beside the port: its reports become changes and
// fixes while the program sleeps, with nothing else to wake it.
TEST(GpsInHostDevices, ANapTakesGpsdsReportsAndHandsOnItsChangesAndEachNewFix) {
  FakeGpsd gpsd;
  auto client = std::make_unique<GpsClient>();
  ASSERT_EQ(openGpsClient(*client, {.host = "127.0.0.1", .port = gpsd.port()},
                          HostClock::monotonicSeconds()),
            "");
  ASSERT_TRUE(gpsd.accept());
  HostDevices host(HostDisplay::none);
  EXPECT_FALSE(host.gpsFixNow()) << "no gpsd attached yet";
  std::vector<GpsChangeKind> changes;
  std::vector<GpsFix> fixes;
  // Both hooks are in place before the client is attached, so no change or fix can arrive unheard.
  host.onGpsChange = [&changes](const GpsChange& change) { changes.push_back(change.kind); };
  host.onGpsFix = [&fixes](const GpsFix& fix) { fixes.push_back(fix); };
  host.attachGps(std::move(client));
  const Console console;
  // Naps until `holds`, a fifth of a second each: a marker, not a fixed time.
  const auto napUntil = [&](const auto& holds) {
    // Up to 100 naps, about 20 s at the longest; the condition is checked once more after the
    // last.
    for (int nap = 0; nap < 100 && !holds(); ++nap) host.napAtMost(console, kWakeOnSerial, 0.2);
    return holds();
  };

  gpsd.say(std::string(kHello) + kFix);
  ASSERT_TRUE(napUntil([&] { return fixes.size() == 1; }));
  // The first position counts twice: as a change of fix state and as a fix handed to onGpsFix.
  EXPECT_EQ(changes, (std::vector<GpsChangeKind>{GpsChangeKind::connected, GpsChangeKind::fix}));
  EXPECT_EQ(fixes[0].lat, 45.5);
  const std::optional<GpsFix> fresh = host.gpsFixNow();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->lon, 7.25);

  gpsd.say(
      "{\"class\":\"TPV\",\"device\":\"/dev/ttyACM0\",\"mode\":3,\"lat\":45.6,\"lon\":7.25}\n");
  ASSERT_TRUE(napUntil([&] { return fixes.size() == 2; }));
  EXPECT_EQ(fixes[1].lat, 45.6) << "each new report is a fix of the track";

  gpsd.hangUp();
  // The third change is the loss: the second position left the mode at 3D and so added a fix but
  // no change.
  ASSERT_TRUE(napUntil([&] { return changes.size() == 3; }));
  EXPECT_EQ(changes.back(), GpsChangeKind::lost);
  EXPECT_FALSE(host.gpsFixNow()) << "no position once gpsd is gone";
}

}  // namespace
}  // namespace kl
