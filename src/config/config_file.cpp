#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>

#include "config/setup_screen.h"
#include "core/services.h"

namespace kl {

namespace {

constexpr char kCtrlZ = 0x1a;

// The file's first kConfigReadLimit bytes; nothing when it cannot be opened. Only a regular file
// counts: a directory, a pipe or a device under the name is never opened, so that reading the
// settings cannot block or touch a device.
std::optional<std::string> readConfigFile() {
  const std::string name{kConfigFileName};
  struct stat status {};
  if (::stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string contents(kConfigReadLimit, '\0');
  size_t got = 0;
  while (got < contents.size()) {
    const ssize_t n = ::read(fd, contents.data() + got, contents.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read ends the contents like the end of the file
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  contents.resize(got);
  return contents;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Replace the file as a whole: the line goes to a temporary file beside it, which is renamed over
// the old one only once it has been written completely, so a full disk keeps the old file.
bool replaceConfigFile(std::string_view bytes) {
  const std::string name{kConfigFileName};
  struct stat old {};
  const bool exists = ::stat(name.c_str(), &old) == 0;
  // A file that could not be opened for writing in place is not replaced either.
  if (exists && ::access(name.c_str(), W_OK) != 0) return false;

  const std::string temp = name + "." + std::to_string(::getpid()) + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(temp.c_str());  // left behind by an earlier run of this process id
    fd = ::open(temp.c_str(), flags, 0666);
  }
  if (fd < 0) return false;
  bool ok = true;
  if (exists && S_ISREG(old.st_mode)) ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), name.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

std::vector<std::string> readConfigItems(std::string_view contents, size_t wanted,
                                         bool& readFailed) {
  if (const size_t eof = contents.find(kCtrlZ); eof != std::string_view::npos) {
    contents = contents.substr(0, eof);
  }
  const size_t end = contents.size();
  size_t pos = 0;
  // A CR ends an item together with an LF that directly follows it.
  auto consumeLineEnd = [&] {
    ++pos;
    if (pos < end && contents[pos] == '\n') ++pos;
  };

  std::vector<std::string> items;
  readFailed = false;
  while (items.size() < wanted) {
    while (pos < end && contents[pos] == ' ') ++pos;
    if (pos == end) {
      readFailed = true;
      break;
    }
    std::string value;
    if (contents[pos] == '"') {
      ++pos;
      const size_t close = contents.find('"', pos);
      if (close == std::string_view::npos) {
        value = contents.substr(pos);
        pos = end;
      } else {
        value = contents.substr(pos, close - pos);
        pos = close + 1;
        while (pos < end && contents[pos] == ' ') ++pos;
        // Any other byte begins the next item: this is how fields written back to back split.
        if (pos < end && contents[pos] == ',') {
          ++pos;
        } else if (pos < end && contents[pos] == '\r') {
          consumeLineEnd();
        }
      }
    } else {
      bool afterLineFeed = false;
      while (pos < end) {
        const char c = contents[pos];
        if (c == '\n' || (c == '\r' && afterLineFeed)) {
          afterLineFeed = c == '\n';
          ++pos;
          continue;
        }
        afterLineFeed = false;
        if (c == ',') {
          ++pos;
          break;
        }
        if (c == '\r') {
          consumeLineEnd();
          break;
        }
        value += c;
        ++pos;
      }
      value.erase(0, value.find_first_not_of('\t'));
      value.erase(value.find_last_not_of(' ') + 1);
    }
    items.push_back(std::move(value));
  }
  return items;
}

std::string formatConfigLine(const TerminalState& ts) {
  return "\"" + ts.comPort + "\"\"" + ts.baudRate + "\"\"" + ts.toAddressChar + "\"\r\n";
}

void loadConfiguration(TerminalState& ts) {
  ts.errorCode = 0;
  const std::optional<std::string> contents = readConfigFile();
  if (!contents) {
    trapError(ts, kFileNotFound);
    runSetupScreen(ts);
    return;
  }
  bool readFailed = false;
  Text* const fields[] = {&ts.comPort, &ts.baudRate, &ts.toAddressChar};
  const std::vector<std::string> items = readConfigItems(*contents, std::size(fields), readFailed);
  for (size_t i = 0; i < items.size() && i < std::size(fields); ++i) *fields[i] = items[i];
  if (readFailed) trapError(ts, kReadPastEnd);

  if (ts.toAddressChar.empty()) {
    trapError(ts, kBadConversion);
  } else {
    ts.toAddress = static_cast<int16_t>(static_cast<unsigned char>(ts.toAddressChar[0]) - 48);
  }
}

void saveConfiguration(TerminalState& ts) {
  ts.errorCode = 0;
  if (!replaceConfigFile(formatConfigLine(ts))) trapError(ts, kFileWriteFailed);
}

void openConfiguredPort(TerminalState& ts) {
  openSerial(ts, serialSpec(ts), kStartupRecordLength);
}

}  // namespace kl
