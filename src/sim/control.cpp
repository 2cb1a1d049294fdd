#include "sim/control.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace kl::sim {

namespace {

std::vector<std::string_view> words(std::string_view line, size_t most) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    if (out.size() + 1 == most) {
      // The last word takes the rest of the line (the text of "send").
      size_t end = line.size();
      while (end > i && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
      out.push_back(line.substr(i, end - i));
      break;
    }
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool onOff(std::string_view word, std::string_view yes, std::string_view no, bool& value) {
  if (word == yes) {
    value = true;
    return true;
  }
  if (word == no) {
    value = false;
    return true;
  }
  return false;
}

}  // namespace

bool parseWholeNumber(std::string_view text, long& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

bool parseDecimal(std::string_view text, double& value) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  return ec == std::errc() && ptr == end && value >= 0;
}

bool parsePercent(std::string_view text, double& value) {
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  return parseDecimal(text, value) && value <= 100;
}

bool parseControlCommand(std::string_view line, ControlCommand& command, std::string& error) {
  const auto w = words(line, 3);
  command = ControlCommand{};
  if (w.empty()) {
    error = "empty command";
    return false;
  }
  const std::string_view name = w[0];
  const std::string_view arg = w.size() > 1 ? w[1] : std::string_view{};
  const auto fail = [&](std::string_view why) {
    error = std::string(name) + ": " + std::string(why);
    return false;
  };
  const auto noMore = [&](size_t count) { return w.size() <= count; };

  struct Switch {
    std::string_view name;
    ControlAction action;
    std::string_view yes, no;
  };
  static const Switch switches[] = {
      {"silent", ControlAction::Silent, "on", "off"},
      {"wrong-ack", ControlAction::WrongAck, "on", "off"},
      {"echo", ControlAction::Echo, "on", "off"},
      {"battery", ControlAction::Battery, "ok", "low"},
      {"self-test", ControlAction::SelfTest, "pass", "fail"},
      {"flood", ControlAction::Flood, "on", "off"},
  };
  for (const auto& s : switches) {
    if (name != s.name) continue;
    command.action = s.action;
    if (!noMore(2) || !onOff(arg, s.yes, s.no, command.on)) {
      return fail("expected " + std::string(s.yes) + " or " + std::string(s.no));
    }
    return true;
  }

  struct Rate {
    std::string_view name;
    ControlAction action;
  };
  static const Rate rates[] = {
      {"loss", ControlAction::Loss},
      {"answer-loss", ControlAction::AnswerLoss},
      {"status-loss", ControlAction::StatusLoss},
      {"unknown-status", ControlAction::UnknownStatus},
  };
  for (const auto& r : rates) {
    if (name != r.name) continue;
    command.action = r.action;
    if (!noMore(2) || !parsePercent(arg, command.value)) {
      return fail("expected a percentage from 0 to 100");
    }
    return true;
  }

  if (name == "talk") {
    command.action = ControlAction::Talk;
    if (!noMore(2) || !parseDecimal(arg, command.value)) {
      return fail("expected an interval in seconds (0 stops)");
    }
    return true;
  }
  if (name == "noise") {
    command.action = ControlAction::Noise;
    long bytes = 0;
    if (w.size() > 1 &&
        (!noMore(2) || !parseWholeNumber(arg, bytes) || bytes < 1 || bytes > 1000)) {
      return fail("expected a burst length from 1 to 1000 bytes");
    }
    command.value = static_cast<double>(bytes);  // 0: the configured length
    return true;
  }
  if (name == "unplug") {
    command.action = ControlAction::Unplug;
    command.value = kDefaultUnplugSeconds;
    if (w.size() > 1 && (!noMore(2) || !parseDecimal(arg, command.value) || command.value < 0.1)) {
      return fail("expected the seconds until it is plugged in again (at least 0.1)");
    }
    return true;
  }
  if (name == "lost") {
    command.action = ControlAction::Lost;
    long kind = 0;
    if (!noMore(2) || !parseWholeNumber(arg, kind) || kind < 1 || kind > 3) {
      return fail("expected the kind of loss: 1, 2 or 3");
    }
    command.value = static_cast<double>(kind);
    return true;
  }
  if (name == "long") {
    command.action = ControlAction::Long;
    long length = kDefaultLongLength;
    if (w.size() > 1 &&
        (!noMore(2) || !parseWholeNumber(arg, length) || length < 80 || length > 500)) {
      return fail("expected a message length from 80 to 500 bytes");
    }
    command.value = static_cast<double>(length);
    return true;
  }
  if (name == "send") {
    command.action = ControlAction::Send;
    long address = 0;
    if (w.size() < 3 || !parseWholeNumber(arg, address) || address < 1 || address > 15) {
      return fail("expected a remote unit's address from 1 to 15 and a text");
    }
    command.address = static_cast<int>(address);
    command.text = std::string(w[2]);
    return true;
  }
  error = "unknown command '" + std::string(name) + "'";
  return false;
}

std::string controlCommandSummary() {
  return "  silent on|off        the unit answers nothing\n"
         "  wrong-ack on|off     lead bytes are answered with a wrong byte\n"
         "  loss PCT             radio loss rate, each way, each attempt\n"
         "  answer-loss PCT      loss rate of the remote units' answers only\n"
         "  status-loss PCT      share of status replies that never come\n"
         "  unknown-status PCT   share of status replies with an unknown code\n"
         "  battery ok|low       the battery test result\n"
         "  self-test pass|fail  the self test result\n"
         "  echo on|off          remote units echo what they receive\n"
         "  talk SECONDS         remote units send messages of their own (0 stops)\n"
         "  noise [BYTES]        one burst of line noise now\n"
         "  flood on|off         messages and noise in turn, as fast as the line goes\n"
         "  unplug [SECONDS]     unplug the unit, plug it in again after SECONDS (5)\n"
         "  lost 1|2|3           packets that make the terminal report a lost packet\n"
         "  long [LENGTH]        a message longer than 79 bytes (85)\n"
         "  send ADDRESS TEXT    remote unit ADDRESS sends TEXT\n";
}

}  // namespace kl::sim
