#include "support/pty_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kl::test {

namespace {

using namespace std::chrono_literals;

// The address poll and the unit's answer for address 1: the byte before the first "5" by three
// positions carries the address.
const std::string kAddressPoll("\x00\x00\x01\x31", 4);
const std::string kAddressAnswer("\x00\x01\x00\x00\x35", 5);

void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

PtyUnit::PtyUnit() {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    error_ = std::string("openpty: ") + std::strerror(errno);
    return;
  }
  setCloseOnExec(master_);
  setCloseOnExec(slave_);
  devicePath_ = name;
  // Raw, so that nothing the terminal writes is echoed or changed on the way; and at a speed the
  // terminal never uses, so that its settings show.
  termios modes{};
  ::tcgetattr(slave_, &modes);
  cfmakeraw(&modes);
  cfsetispeed(&modes, B2400);
  cfsetospeed(&modes, B2400);
  ::tcsetattr(slave_, TCSANOW, &modes);
  ::tcgetattr(slave_, &modesMade_);

  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Closings too: the kernel folds a notice into an identical one still unread, so two openings
  // in a row would count as one.
  if (watch_ < 0 || ::inotify_add_watch(watch_, devicePath_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    error_ = std::string("inotify: ") + std::strerror(errno);
    return;
  }
  server_ = std::thread([this] { serve(); });
}

PtyUnit::~PtyUnit() {
  stopping_ = true;
  // The thread uses master_ and watch_, so it must end before they are closed.
  if (server_.joinable()) server_.join();
  std::error_code ignored;
  for (const auto& link : links_) std::filesystem::remove(link, ignored);
  if (watch_ >= 0) ::close(watch_);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

// Only links made here are remembered for removal; a path that already exists makes the call fail
// and is left alone.
bool PtyUnit::addLink(const std::filesystem::path& link) {
  std::error_code error;
  std::filesystem::create_symlink(devicePath_, link, error);
  if (error) return false;
  links_.push_back(link);
  return true;
}

void PtyUnit::serve() {
  char buffer[4096];
  while (!stopping_) {
    pollfd watch[2] = {{master_, POLLIN, 0}, {watch_, POLLIN, 0}};
    if (::poll(watch, 2, 20) <= 0) continue;
    if ((watch[1].revents & POLLIN) != 0) {
      {
        std::lock_guard lock(mutex_);
        countOpens();
      }
      changed_.notify_all();
    }
    if ((watch[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    int newPolls = 0;
    {
      std::lock_guard lock(mutex_);
      heard_.append(buffer, static_cast<size_t>(n));
      for (size_t at = heard_.find(kAddressPoll, scanned_); at != std::string::npos;
           at = heard_.find(kAddressPoll, at + kAddressPoll.size())) {
        ++newPolls;
        scanned_ = at + kAddressPoll.size();
      }
      if (heard_.size() >= kAddressPoll.size()) {
        scanned_ = std::max(scanned_, heard_.size() - kAddressPoll.size() + 1);
      }
      polls_ += newPolls;
    }
    if (answering_) {
      for (int i = 0; i < newPolls; ++i) send(kAddressAnswer);
    }
    changed_.notify_all();
  }
}

void PtyUnit::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void PtyUnit::sendPacket(int destination, int sender, int number, std::string_view text) {
  std::string packet;
  // The destination takes the high four bits and the sender the low four, so both must be 0 to 15;
  // the length is one byte, so text may have at most 255. Destination 2, sender 1, number 5 and
  // "HI" give 21 05 02 48 49 in hex.
  packet += static_cast<char>(((destination << 4) | sender) & 0xFF);
  packet += static_cast<char>(number);
  packet += static_cast<char>(text.size());
  packet += text;
  send(packet);
}

std::string PtyUnit::heard() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

bool PtyUnit::waitForHeard(std::string_view bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Searches all that was heard since the start, so bytes that came before the call count too.
  return changed_.wait_for(lock, timeout, [&] { return heard_.find(bytes) != std::string::npos; });
}

int PtyUnit::pollsHeard() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

bool PtyUnit::waitForPolls(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return polls_ >= count; });
}

// The kernel queues the notice of an opening before the open returns, so what is queued now
// counts every opening that has happened.
void PtyUnit::countOpens() const {
  alignas(inotify_event) char events[4096];
  ssize_t n = 0;
  while ((n = ::read(watch_, events, sizeof events)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_OPEN) != 0) ++opens_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

int PtyUnit::opens() const {
  std::lock_guard lock(mutex_);
  countOpens();
  return opens_;
}

termios PtyUnit::modesNow() const {
  termios modes{};
  ::tcgetattr(slave_, &modes);
  return modes;
}

}  // namespace kl::test
