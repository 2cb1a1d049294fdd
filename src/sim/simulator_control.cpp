// Run-time control: the control commands (from the FIFO or scheduled at start) and the timers
// that make remote units talk, make line noise, plug the unit in again and end a warm reset.
#include <cstdio>

#include "sim/simulator_parts.h"
#include "sim/track.h"

namespace kl::sim {

namespace {

// Everything under way on the line is lost: the frame half sent, the queue and what the reader has
// gathered. Bytes already in toTerminal stay for the caller, and a warm reset goes on with its own
// timer.
void unplug(SimState& st, LocalUnit& unit, double seconds) {
  note(st, unit, "klsim", "the unit is unplugged for " + secondsText(seconds));
  unit.plugged = false;
  unit.sending.reset();
  unit.queue.clear();
  resetReader(unit.reader);
  // Unknown again, so nothing counts as mismatched until lineSpeedSeen reports a speed.
  unit.terminalBaud = 0;
  const size_t index = unitIndex(st, unit);
  dropTimers(st, TimerKind::PlugIn, index);
  addTimer(st, st.now + seconds, TimerKind::PlugIn, {}, {}, index);
}

// A message that breaks the terminal's reassembly (kinds 1 and 2) or runs longer than it shows.
void sendBrokenOrLong(SimState& st, LocalUnit& unit, RemoteUnit& remote, int kind, int length) {
  // Two packets that both start with STX, the first with no ETX: the second arrives while the
  // first message is still open.
  if (kind == 1) {
    sendFromRemote(
        st, unit, remote,
        {Bytes(1, kStx) + "THE FIRST PART OF A MESSAGE", Bytes(1, kStx) + "A NEW MESSAGE" + kEtx},
        st.now, "a message broken off by a new one");
  } else if (kind == 2) {
    sendFromRemote(st, unit, remote, {Bytes("THE END OF A MESSAGE") + kEtx}, st.now,
                   "the end of a message without its beginning");
  } else {
    sendFromRemote(st, unit, remote, cutIntoPacketTexts(longMessage(length)), st.now,
                   "a message of " + std::to_string(length) + " bytes");
  }
}

// The GPS receiver's sentences for this second.
void tellFix(SimState& st) {
  const Fix fix = fixAt(st.settings, st.now);
  st.nmea += ggaSentence(fix) + rmcSentence(fix);
  char text[96];
  std::snprintf(text, sizeof text, "fix %.7f,%.7f, %.1f m from the base", fix.position.lat,
                fix.position.lon, distanceMetres(basePoint(st.settings), fix.position));
  note(st, "gps", text);
}

}  // namespace

void runControl(SimState& st, const ControlCommand& command, std::string_view text) {
  if (!text.empty()) note(st, "klsim", "control: " + std::string(text));
  // The setting changes first, and s refers to the live settings, so the cases below see the new
  // values.
  applySetting(st.settings, command);
  const SimOptions& s = st.settings;
  switch (command.action) {
    case ControlAction::Silent:
    case ControlAction::WrongAck:
    case ControlAction::Loss:
    case ControlAction::AnswerLoss:
    case ControlAction::StatusLoss:
    case ControlAction::UnknownStatus:
    case ControlAction::Battery:
    case ControlAction::SelfTest:
    case ControlAction::Echo:
    case ControlAction::Flood:
      break;  // the setting alone
    case ControlAction::Talk:
      // The pending timer goes first: each Talk timer sets up its successor, so a second one would
      // double the talk. The new interval counts from now, and an interval of 0 leaves no timer,
      // which ends the talk.
      dropTimers(st, TimerKind::Talk);
      if (s.talkInterval > 0) addTimer(st, st.now + s.talkInterval, TimerKind::Talk);
      break;
    case ControlAction::Noise:
      for (LocalUnit& unit : st.units) {
        // Without a value above 0 the burst has noiseBytes bytes. Each unit gets its own random
        // bytes, and they are drawn even if it is unplugged and queueFrame drops them.
        queueNoise(st, unit, command.value > 0 ? static_cast<int>(command.value) : s.noiseBytes);
      }
      break;
    case ControlAction::Unplug:
      for (LocalUnit& unit : st.units) {
        // A unit already unplugged keeps its first time: unplugging for 10 s at 0 and again at 5
        // still brings it back at 10.
        if (unit.plugged) unplug(st, unit, command.value);
      }
      break;
    case ControlAction::Lost:
    case ControlAction::Long: {
      if (st.remotes.empty()) {
        note(st, "klsim", "there is no remote unit to send it");
        break;
      }
      const bool isLong = command.action == ControlAction::Long;
      // Lost passes its value on as the kind; anything other than 1 or 2 ends as a long message of
      // the default length.
      const int kind = isLong ? 3 : static_cast<int>(command.value);
      const int length = isLong ? static_cast<int>(command.value) : kDefaultLongLength;
      sendBrokenOrLong(st, st.units.front(), st.remotes.front(), kind, length);
      break;
    }
    case ControlAction::Send: {
      RemoteUnit* remote = findRemote(st, command.address);
      if (remote == nullptr) {
        note(st, "klsim", "there is no remote unit " + std::to_string(command.address));
        break;
      }
      sendFromRemote(st, st.units.front(), *remote, cutIntoPacketTexts(command.text), st.now,
                     "a message");
      break;
    }
  }
}

// The caller has already taken the timer off the list, so a repeating kind must add its successor,
// counted from the present moment.
void fireTimer(SimState& st, const Timer& timer) {
  switch (timer.kind) {
    case TimerKind::Talk:
      talk(st);
      addTimer(st, st.now + st.settings.talkInterval, TimerKind::Talk);
      return;
    case TimerKind::Noise: {
      ControlCommand burst;
      burst.action = ControlAction::Noise;
      runControl(st, burst, "");
      addTimer(st, st.now + st.settings.noiseInterval, TimerKind::Noise);
      return;
    }
    case TimerKind::PlugIn: {
      LocalUnit& unit = st.units.at(timer.unit);
      unit.plugged = true;
      // A gap left from before the unplugging no longer holds the line.
      unit.lineFreeAt = st.now;
      note(st, unit, "klsim", "the unit is plugged in again");
      return;
    }
    case TimerKind::ResetOver: {
      LocalUnit& unit = st.units.at(timer.unit);
      // Frames that came due during the reset are not caught up on: pumpLine has thrown them away.
      unit.resetting = false;
      note(st, unit, "unit", "back after the reset");
      return;
    }
    case TimerKind::Command:
      runControl(st, timer.command, timer.text);
      return;
    case TimerKind::Fix:
      tellFix(st);
      addTimer(st, st.now + 1, TimerKind::Fix);
      return;
  }
}

}  // namespace kl::sim
