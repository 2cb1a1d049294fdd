/*
 * Keeps a socket link to gpsd going and turns what arrives on it into a list of changes.
 * openGpsClient makes the first connection and may wait for it; after that the caller alternates
 * between gpsWait, its own poll and serviceGpsClient, which reads or reconnects. Two fields hold
 * the state: no fd means idle until attemptAt, fd with connecting set means a reconnect under way,
 * and fd alone means a running session. Sessions start in beginSession, and failures end in
 * closeGpsClient, after which the peer address kept in the client serves the next attempt.
 */
#include "device/gps_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "device/record_files.h"

namespace kl {

namespace {

// The newline is part of the command: gpsd reads its input by lines.
constexpr std::string_view kWatch = "?WATCH={\"enable\":true,\"json\":true}\n";

// "connection refused": the system's words as the rest of a sentence.
std::string reasonWords(std::string reason) {
  // Only a lone leading capital is lowered: "Connection refused" becomes "connection refused",
  // while a reason starting with two capitals, such as an acronym, stays as it is.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

bool sendWatch(int fd) {
  size_t sent = 0;
  while (sent < kWatch.size()) {
    // One send may take only part of the text, so the next starts at `sent`. MSG_NOSIGNAL turns a
    // connection closed by the peer into an error here; without it SIGPIPE could end the program.
    const ssize_t n = ::send(fd, kWatch.data() + sent, kWatch.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Starts a connect on a new non-blocking socket; the errno of a failure, EINPROGRESS while it
// goes on, 0 when it is done.
int startConnect(GpsClient& client) {
  const auto* address = reinterpret_cast<const sockaddr*>(client.peer.data());
  client.fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (client.fd < 0) return errno;
  int result = 0;
  do {
    result = ::connect(client.fd, address, static_cast<socklen_t>(client.peer.size()));
  } while (result < 0 && errno == EINTR);
  if (result == 0) return 0;
  // Saved first, because the close in closeGpsClient may overwrite errno.
  const int error = errno;
  if (error == EINPROGRESS) return EINPROGRESS;
  closeGpsClient(client);
  return error;
}

// The outcome of a connect that was in progress and whose socket is now writable.
int connectResult(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
  return error;
}

// True says only that the connect has finished, not that it worked: a refused one wakes poll too,
// so connectResult must be asked next. A timeout of 0 just looks.
bool writable(int fd, int timeoutMilliseconds) {
  pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, timeoutMilliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// Connected: reports from the start, gpsd asked for them.
int beginSession(GpsClient& client) {
  client.connecting = false;
  // A new stream forgets the half line and the announcement of the previous connection, so this
  // one can report connected again.
  client.stream = GpsdStream{};
  if (sendWatch(client.fd)) return 0;
  // Never 0, which the callers would take for success.
  const int error = errno ? errno : EIO;
  closeGpsClient(client);
  return error;
}

// For a session that was running. Replacing the stream also drops the fix at once, instead of
// leaving it to be served until it goes stale.
void lose(GpsClient& client, double now, std::vector<GpsChange>& changes) {
  closeGpsClient(client);
  client.stream = GpsdStream{};
  client.attemptAt = now + kGpsReconnectSeconds;
  changes.push_back({.kind = GpsChangeKind::lost, .version = {}, .device = {}, .mode = {}});
}

// For an attempt that never became a session, so no lost change is added.
void retryLater(GpsClient& client, double now) {
  closeGpsClient(client);
  client.attemptAt = now + kGpsReconnectSeconds;
}

}  // namespace

// "[::1]:2947" has its bracket at 4, giving host "::1" and port "2947" from position 6. Without a
// port the default stays. The branches below report a bad shape by emptying `host`, which the one
// check after them refuses.
std::optional<GpsdAddress> parseGpsdAddress(std::string_view text, std::string& why) {
  GpsdAddress address;
  if (text.empty()) return address;
  std::string_view host = text;
  std::string_view port;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
      why = "expected HOST or HOST:PORT, an IPv6 address in brackets";
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) port = text.substr(close + 2);
    if (close + 1 < text.size() && port.empty()) host = {};
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means an IPv6 address without brackets: "fe80::1" would split into "fe80" and
    // ":1", so it is refused.
    if (port.empty() || port.find(':') != std::string_view::npos) host = {};
  }
  if (host.empty() || host.find_first_of(" \t/") != std::string_view::npos) {
    why = "expected HOST or HOST:PORT, such as localhost:2947";
    return std::nullopt;
  }
  address.host = host;
  if (!port.empty()) {
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The number must use up the whole text, so "2947x" fails although its digits parse.
    if (error != std::errc{} || end != port.data() + port.size() || number < 1 || number > 65535) {
      why = "expected a port from 1 to 65535";
      return std::nullopt;
    }
    address.port = number;
  }
  return address;
}

std::string gpsdAddressText(const GpsdAddress& address) {
  // Brackets let parseGpsdAddress read the text back, since a bare address with several colons is
  // refused there.
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

GpsClient::~GpsClient() {
  closeGpsClient(*this);
}

// May be called again on a closed client. It leaves attemptAt, stream and peer alone; callers set
// what they need.
void closeGpsClient(GpsClient& client) {
  if (client.fd >= 0) ::close(client.fd);
  client.fd = -1;
  client.connecting = false;
}

std::string openGpsClient(GpsClient& client, const GpsdAddress& address, double now,
                          double timeoutSeconds) {
  closeGpsClient(client);
  client.address = address;
  client.stream = GpsdStream{};
  const std::string failed = "cannot reach gpsd at " + gpsdAddressText(address) + ": ";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int lookup = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) {
    return failed +
           reasonWords(lookup == EAI_SYSTEM ? systemReason(errno) : ::gai_strerror(lookup));
  }
  // Stands as the reason if the lookup gave an empty list.
  int error = ECONNREFUSED;
  const int timeoutMilliseconds = static_cast<int>(timeoutSeconds * 1000);
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    // Copied because freeaddrinfo releases the list. The loop stops at the first address that
    // works, so `peer` keeps that one, and reconnects need no name lookup, which could block.
    client.peer.assign(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen);
    error = startConnect(client);
    if (error == EINPROGRESS) {
      error = writable(client.fd, timeoutMilliseconds) ? connectResult(client.fd) : ETIMEDOUT;
      if (error != 0) closeGpsClient(client);
    }
    if (error == 0) error = beginSession(client);
    if (error == 0) break;
  }
  ::freeaddrinfo(found);
  client.attemptAt = now;
  if (error != 0) return failed + reasonWords(systemReason(error));
  return {};
}

GpsWait gpsWait(const GpsClient& client) {
  if (client.fd < 0) return {.fd = -1, .forWriting = false, .wakeAt = client.attemptAt};
  if (client.connecting) {
    // The same moment at which serviceGpsClient gives the attempt up: one started at 10 wakes the
    // caller at 12 even if the socket stays silent.
    return {.fd = client.fd, .forWriting = true, .wakeAt = client.attemptAt + kGpsReconnectSeconds};
  }
  return {.fd = client.fd, .forWriting = false, .wakeAt = std::nullopt};
}

// Does one step for the state the client is in: start a reconnect when due, check on a pending
// one, or read.
void serviceGpsClient(GpsClient& client, double now, std::vector<GpsChange>& changes) {
  if (client.peer.empty()) return;  // never opened
  if (client.fd < 0) {
    if (now < client.attemptAt) return;
    // From here attemptAt is the start of the attempt, no longer its due time. With one started at
    // 12 that hangs, the client gives up at 14 and tries again at 16.
    client.attemptAt = now;
    const int started = startConnect(client);
    if (started == EINPROGRESS) {
      client.connecting = true;
      return;
    }
    if (started != 0 || beginSession(client) != 0) retryLater(client, now);
    return;
  }
  if (client.connecting) {
    if (writable(client.fd, 0)) {
      // beginSession runs only if the connect succeeded. It may already have closed the socket,
      // which retryLater's second close tolerates.
      if (connectResult(client.fd) != 0 || beginSession(client) != 0) retryLater(client, now);
    } else if (now >= client.attemptAt + kGpsReconnectSeconds) {
      retryLater(client, now);
    }
    return;
  }
  // A few reads a pass at most: a flood from gpsd cannot hold the loop.
  char buffer[4096];
  // At most 16 times 4096 bytes, 64 KiB a call; the rest stays in the socket for the next one.
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      takeGpsdBytes(client.stream, std::string_view{buffer, static_cast<size_t>(n)}, now, changes);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached when gpsd closed its end (0 bytes) or on any other receive error.
    lose(client, now, changes);
    return;
  }
}

}  // namespace kl
