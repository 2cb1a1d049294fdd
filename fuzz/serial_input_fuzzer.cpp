// Feeds arbitrary blocks and byte streams from the unit through reply reading, status decoding
// and incoming-message handling, with the terminal in every sending state, and checks what must
// hold between passes of the main loop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/main_loop.h"
#include "core/reply.h"
#include "core/terminal_state.h"
#include "device/virtual_devices.h"
#include "fuzz_input.h"
#include "link/incoming.h"
#include "link/packetize.h"

namespace {

using kl::fuzz::fail;
using kl::fuzz::Input;

using namespace kl;

void checkInvariants(const TerminalState& ts) {
  const Cursor& cursor = ts.console.cursor;
  if (cursor.row < 1 || cursor.row > kScreenRows || cursor.column < 1 ||
      cursor.column > kScreenColumns) {
    fail("cursor outside the screen");
  }
  // 15 means the next received text is due to scroll the window first.
  if (ts.rxRow < 5 || ts.rxRow > 15) fail("rxRow outside the received window");
  if (ts.rxColumn < 1 || ts.rxColumn > kScreenColumns) fail("rxColumn outside the screen");
  if (ts.packetCount < 0 || ts.packetCount > 100) fail("packetCount out of range");
  if (ts.packetCount > 0 && (ts.sendIndex < 1 || ts.sendIndex > ts.packetCount)) {
    fail("sendIndex outside the message being sent");
  }
  if (ts.awaitingReply == 1 && ts.packetCount == 0 && ts.telemetryMode == 0) {
    fail("a packet in flight without a message");
  }
  if (ts.rxPending.size() > kRxPendingLimit) fail("rxPending above its cap");
  if (ts.rxMessageText.size() > kRxMessageLimit) fail("rxMessageText above its cap");
  if (ts.replyText.size() > kRxPendingLimit + kReplyBlockLength) fail("replyText unbounded");
}

// Put the terminal into one of its sending and receiving states.
void prepare(TerminalState& ts, Input& in) {
  const uint8_t setup = in.byte();
  ts.myAddress = static_cast<int16_t>(in.byte() & 0x0F);
  ts.toAddress = static_cast<int16_t>(1 + in.byte() % 15);
  ts.broadcastMode = setup & 1;
  ts.telemetryMode = (setup >> 1) & 1;
  ts.nextPacketNumber = static_cast<int16_t>(1 + (setup >> 2) % 7);
  switch ((setup >> 5) & 3) {
    case 0:  // idle
      break;
    case 1:  // a message of up to three packets, one in flight
    case 2: {
      ts.messageLine = std::string(in.byte() % 80, 'm');
      packetizeMessage(ts);
      ts.sendIndex = static_cast<int16_t>(1 + in.byte() % ts.packetCount);
      ts.awaitingReply = ((setup >> 5) & 3) == 1 ? 1 : 0;
      break;
    }
    case 3:  // an incoming message open, or stale text held
      ts.rxMessageOpen = setup >> 7;
      ts.rxMessageText = in.bytes(in.byte() % 100);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Console console;
  VirtualDevices dev;
  TerminalState ts(console, dev);
  dev.openSerial("COM2:4800,N,8,1,RS,CD0,DS0,CS0", 2048);
  const bool acknowledge = (in.byte() & 1) != 0;
  dev.onWrite = [&](std::string_view bytes) {
    if (acknowledge && bytes.size() == 1) dev.deliver(bytes, 0.01);
  };
  enterLoop(ts, LoopEntry::restartScreen);
  prepare(ts, in);

  // The rest is chunks: a length, a delay in ticks, a pacing byte, then the bytes.
  while (!in.empty()) {
    const size_t length = in.byte();
    const double delay = in.byte() * 0.01;
    const double perByte = (in.byte() & 3) * 0.001;
    dev.deliver(in.bytes(length), delay, perByte);
  }

  for (int pass = 0; pass < 5000; ++pass) {
    if (dev.bytesInFlight() == 0 && loopIsIdle(ts)) break;
    try {
      runPass(ts);
    } catch (const ContinueAt& next) {
      enterLoop(ts, next.entry);
    } catch (const VirtualDevices::Quiescent&) {
      break;
    }
    checkInvariants(ts);
    if (dev.bytesInFlight() > 0 && dev.keysQueued() == 0) {
      // Let time run to the next arrival, as an idle loop would.
      try {
        dev.nap(console, kWakeOnSerial);
      } catch (const VirtualDevices::Quiescent&) {
      }
    }
  }
  return 0;
}
