#include "core/main_loop.h"

#include "core/line_editor.h"
#include "core/line_reader.h"
#include "core/link_reports.h"
#include "core/reply.h"
#include "core/services.h"
#include "link/codec.h"
#include "link/incoming.h"
#include "link/sending.h"
#include "screen/help_screen.h"
#include "screen/main_screen.h"
#include "unit/control_keys.h"
#include "unit/unit_commands.h"

namespace kl {

namespace {

void restartScreen(TerminalState& ts) {
  useNormalColors(ts);
  ts.rxColumn = 1;
  ts.rxRow = kReceivedFirstRow;
  drawMainScreen(ts);
  discardWaitingBytes(ts);
  ts.replyText.clear();
}

void restartIdle(TerminalState& ts) {
  ts.packetSlots.clear();
  moveCursorVisible(ts, kEntryRow, 1);
}

// Blank the sent window and entry area and forget the message in progress; shared by ESC and the
// telemetry break.
void abandonMessage(TerminalState& ts) {
  endSend(ts);
  useNormalColors(ts);
  clearSentWindow(ts);
  clearEntryArea(ts);
  useInverseColors(ts);
  ts.rxMessageOpen = 0;
}

bool isTypedCharacter(const Text& key) {
  return key.size() == 1 && static_cast<uint8_t>(key[0]) >= 32;
}

}  // namespace

void enterLoop(TerminalState& ts, LoopEntry entry) {
  switch (entry) {
    case LoopEntry::restartScreen:
      restartScreen(ts);
      [[fallthrough]];
    case LoopEntry::restartIdle:
      restartIdle(ts);
      [[fallthrough]];
    case LoopEntry::nextPass:
      break;
  }
}

bool loopIsIdle(const TerminalState& ts) {
  // A due telemetry break belongs to the very next pass, before any reply can arrive.
  if (ts.telemetryMode == 1 && ts.telemetrySent == 1) return false;
  // The next pass hands out a frame already held.
  if (holdsWholeFrame(ts)) return false;
  return ts.awaitingReply == 1 || ts.packetCount <= 0;
}

void resetSending(TerminalState& ts) {
  recordSendEnded(ts, NoStatusReason::esc);
  abandonMessage(ts);
  continueAt(LoopEntry::restartIdle);
}

void dispatchKey(TerminalState& ts) {
  const Text& key = ts.key;
  if (key == keys::kEsc) resetSending(ts);
  if (key == keys::kCtrlN) setNodeAddress(ts);
  if (key == keys::kAltA) readUnitAddress(ts);
  if (key == keys::kAltB) toggleBroadcast(ts);
  if (key == keys::kCtrlT) toggleTelemetry(ts);
  if (key == keys::kAltV) testBattery(ts);
  if (key == keys::kAltT) runSelfTest(ts);
  if (key == keys::kAltR) resetUnit(ts);
  if (key == keys::kAltX) confirmExit(ts);
  if (key == keys::kAltC) clearTerminal(ts);
  if (key == keys::kAltH) {
    // The redraw after the help page empties the packet slots and discards any status reply.
    endSendBeforeRestart(ts);
    showHelp(ts);
  }
  if (key == keys::kAltI) stepToAddress(ts, +1);
  if (key == keys::kAltD) stepToAddress(ts, -1);
  if (key == keys::kAltS) openSetup(ts);
  // Editing keys are dropped while a packet waits for its status.
  if (ts.awaitingReply == 1) return;
  if (key == keys::kDel) clearMessageLine(ts);
  if (key == keys::kBackspace) eraseLastCharacter(ts);
  if (key == keys::kEnter) sendMessageLine(ts);
  if (key == keys::kF1) sendTestPattern(ts);
  if (isTypedCharacter(key)) typeCharacter(ts);
}

void runPass(TerminalState& ts) {
  // 1. Send when ready.
  if (ts.awaitingReply == 0 && ts.packetCount > 0) sendNextPacket(ts);

  // 2. Serial input: the status of the packet in flight, or an incoming block. A backlog held
  // from earlier comes out one frame a pass, without waiting for new bytes.
  if (bytesWaiting(ts) > 0 || holdsWholeFrame(ts)) {
    readNextFrame(ts);
    if (ts.awaitingReply == 1 && ts.replyText.size() == kStatusReplyLength) {
      // A status reply with another packet's number is ignored.
      if (isStatusReplyTo(ts.replyText, ts.nextPacketNumber)) decodeStatusReply(ts);
    } else {
      handleIncomingPacket(ts);
    }
  }

  // 3. Telemetry break: the message ends right after its first packet.
  if (ts.telemetryMode == 1 && ts.telemetrySent == 1) {
    ts.telemetrySent = 0;
    recordSendEnded(ts, NoStatusReason::telemetry);
    abandonMessage(ts);
    continueAt(LoopEntry::restartIdle);
  }

  // 4. One key.
  ts.key = pollKey(ts);
  if (ts.key.empty()) return;
  dispatchKey(ts);
}

void runMainLoop(TerminalState& ts, LoopEntry entry) {
  for (;;) {
    try {
      enterLoop(ts, entry);
      entry = LoopEntry::nextPass;
      for (;;) {
        runPass(ts);
        present(ts);
        // Returns at once when a key or a byte is already waiting.
        if (loopIsIdle(ts)) nap(ts, kWakeOnKey | kWakeOnSerial);
      }
    } catch (const ContinueAt& next) {
      entry = next.entry;
    }
  }
}

}  // namespace kl
