/*
 * Plays a position server for clients on the loopback interface, driven by the caller's loop and
 * without a thread. The constructor opens the listener, registers it with the loop and starts a
 * timer that re-arms itself; each accepted client becomes one more watch. Handlers and timer share
 * one State and hold it weakly, so a timer that outlives the object finds nothing and stops. The
 * loop itself must outlive the object, whose destructor unregisters its descriptors there.
 */
#include "fake_gpsd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr double kReportSeconds = 1;
constexpr double kStartLat = 45.0701234;
constexpr double kStartLon = 7.6859876;
// One report moves the latitude by about 0.0000135 degrees, so 60 reports make 90 m. The step is
// applied per report, and matches the speed only while kReportSeconds is 1.
constexpr double kDegreesPerSecond = 1.5 / 111195.0;  // 1.5 m/s north

std::string tpv(long n) {
  char line[256];
  std::snprintf(line, sizeof line,
                "{\"class\":\"TPV\",\"device\":\"/dev/ttyBENCH\",\"mode\":3,\"lat\":%.9f,"
                "\"lon\":%.9f,\"altMSL\":240.3}\n",
                kStartLat + kDegreesPerSecond * static_cast<double>(n), kStartLon);
  return line;
}

}  // namespace

struct FakeGpsd::State {
  int listener = -1;
  int port = 0;
  std::vector<int> clients;
  long reports = 0;
};

namespace {

void send(int fd, const std::string& text) {
  // A client that cannot keep up loses what did not fit, as a slow reader of gpsd does.
  (void)!::write(fd, text.data(), text.size());
}

void closeClient(Loop& loop, FakeGpsd::State& state, int fd) {
  loop.unwatch(fd);
  ::close(fd);
  std::erase(state.clients, fd);
}

// Arms one timer, which arms the next when it runs. The count rises once per round, however many
// clients there are, and stands still without any, so the first client starts at the start point.
void reportEverySecond(Loop& loop, const std::weak_ptr<FakeGpsd::State>& weak) {
  loop.at(now() + kReportSeconds, [&loop, weak] {
    const std::shared_ptr<FakeGpsd::State> state = weak.lock();
    if (!state) return;
    for (const int fd : state->clients) send(fd, tpv(state->reports));
    if (!state->clients.empty()) ++state->reports;
    reportEverySecond(loop, weak);
  });
}

}  // namespace

FakeGpsd::FakeGpsd(Loop& loop) : loop_(loop), state_(std::make_shared<State>()) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads back which one.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  // Set only once every call has succeeded: after a failure listening() is false, port() is 0 and
  // no timer runs.
  state_->listener = fd;
  state_->port = ntohs(address.sin_port);
  const std::weak_ptr<State> weak = state_;
  loop_.watch(fd, [this, weak](double) {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    state->clients.push_back(client);
    send(client,
         "{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"3.22\",\"proto_major\":3,"
         "\"proto_minor\":14}\n");
    loop_.watch(client, [this, weak, client](double) {
      // The loop walks a copy of its watches, so this may still be called after the client was
      // closed in the same step.
      const std::shared_ptr<State> alive = weak.lock();
      if (!alive ||
          std::find(alive->clients.begin(), alive->clients.end(), client) == alive->clients.end()) {
        return;
      }
      char buffer[1024];
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) {
        closeClient(loop_, *alive, client);
        return;
      }
      if (std::string_view(buffer, static_cast<size_t>(n)).find("?WATCH") !=
          std::string_view::npos) {
        send(client,
             "{\"class\":\"DEVICES\",\"devices\":[{\"class\":\"DEVICE\",\"path\":"
             "\"/dev/ttyBENCH\",\"activated\":\"2026-01-01T00:00:00.000Z\"}]}\n"
             "{\"class\":\"WATCH\",\"enable\":true,\"json\":true}\n");
      }
    });
  });
  reportEverySecond(loop_, weak);
}

FakeGpsd::~FakeGpsd() {
  // Walks a copy, because closeClient erases from the list.
  for (const int fd : std::vector<int>(state_->clients)) closeClient(loop_, *state_, fd);
  if (state_->listener >= 0) {
    loop_.unwatch(state_->listener);
    ::close(state_->listener);
  }
}

bool FakeGpsd::listening() const {
  return state_->listener >= 0;
}

int FakeGpsd::port() const {
  return state_->port;
}

long FakeGpsd::reports() const {
  return state_->reports;
}

}  // namespace bench
