/*
 * Turns the one-line settings file into the port, baud rate and TO address of the terminal state,
 * and back. Loading reads a bounded regular file, splits it into items and assigns them in the
 * order port, baud, address, the order the saved line is written in; with no file to read, the
 * set-up screen supplies the settings instead. Reading and saving both clear errorCode first, so
 * what it holds afterwards comes from that operation.
 */
#include "config/config_file.h"

#include <iterator>

#include "config/setup_screen.h"
#include "core/link_reports.h"
#include "core/services.h"
#include "device/files.h"

namespace kl {

namespace {

constexpr char kCtrlZ = 0x1a;

}  // namespace

std::vector<std::string> readConfigItems(std::string_view contents, size_t wanted,
                                         bool& readFailed) {
  // The cut comes before any splitting, so a CTRL+Z ends the contents even inside quotes.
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
        // Without a closing quote the item takes everything left, commas and line ends included.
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
        // In an unquoted item an LF, and a CR right behind it, are dropped without ending it:
        // "96", LF, CR, "00" gives "9600".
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
      // For a value that is empty or all spaces, npos + 1 wraps to 0 and the whole value goes.
      value.erase(value.find_last_not_of(' ') + 1);
    }
    items.push_back(std::move(value));
  }
  return items;
}

std::string formatConfigLine(const TerminalState& ts) {
  // No commas are needed: "COM1:""9600""5" splits again at the quotes.
  return "\"" + ts.comPort + "\"\"" + ts.baudRate + "\"\"" + ts.toAddressChar + "\"\r\n";
}

bool readConfiguration(TerminalState& ts) {
  ts.errorCode = 0;
  // Only a regular file counts, so that reading the settings cannot block or touch a device.
  const FileContents file = readRegularFile(kConfigFileName, kConfigReadLimit);
  if (!file.bytes) {
    trapError(ts, kFileNotFound);
    return false;
  }
  bool readFailed = false;
  Text* const fields[] = {&ts.comPort, &ts.baudRate, &ts.toAddressChar};
  const std::vector<std::string> items =
      readConfigItems(*file.bytes, std::size(fields), readFailed);
  // A file with two items sets port and baud rate and leaves the address as it was; the result is
  // still true.
  for (size_t i = 0; i < items.size() && i < std::size(fields); ++i) *fields[i] = items[i];
  if (readFailed) trapError(ts, kReadPastEnd);

  if (ts.toAddressChar.empty()) {
    trapError(ts, kBadConversion);
  } else {
    // Only the first character counts.
    ts.toAddress = static_cast<int16_t>(addressFromChar(ts.toAddressChar[0]));
  }
  return true;
}

void loadConfiguration(TerminalState& ts) {
  if (!readConfiguration(ts)) {
    runSetupScreen(ts);
    recordSession(ts, SessionMode::interactive, SettingsSource::setupScreen);
    return;
  }
  recordSession(ts, SessionMode::interactive, SettingsSource::configFile);
}

FileResult saveConfiguration(TerminalState& ts) {
  ts.errorCode = 0;
  // Through a temporary file, so that a full disk keeps the old file.
  const FileResult saved = replaceFileContents(kConfigFileName, formatConfigLine(ts));
  if (!saved) trapError(ts, kFileWriteFailed);
  return saved;
}

}  // namespace kl
