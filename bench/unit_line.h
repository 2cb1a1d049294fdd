// The serial line of one program under test: a pseudo-terminal whose slave side the program
// opens (through a COM2 link in its working directory, or by name), and on whose master side the
// harness plays a minimal local unit. Bytes take their time on the line at the chosen baud rate
// (10 bits a byte) in both directions, so that a pseudo-terminal behaves like a real line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace bench {

struct UnitSettings {
  bool playsUnit = true;      // false: a quiet line that only counts (tio, picocom)
  int address = 1;            // the local unit's own node address
  bool answerPoll = true;     // answer the address poll
  bool echoLeads = true;      // false: a unit that never acknowledges a lead byte
  bool answerPackets = true;  // false: a unit that takes packets and never sends their status
  uint8_t status = 0xEE;      // status code of every StatusReply ("RX OK")
  double radioSeconds = 0;
  bool perByte = false;  // hand each byte over as it arrives, not each reply in one piece
  bool selfTestPasses = true;
};

// One chunk the program wrote to the line.
struct LineChunk {
  double readAt;      // when the harness read it
  double receivedAt;  // when its last byte has crossed the line
  std::string bytes;
};

class UnitLine {
 public:
  UnitLine(Loop& loop, int baud, UnitSettings settings = {});
  ~UnitLine();
  UnitLine(const UnitLine&) = delete;
  UnitLine& operator=(const UnitLine&) = delete;

  const std::string& slaveName() const { return pty_.slaveName; }
  // Makes `dir`/COM2 lead to this line.
  void linkInto(const std::string& dir) const;
  // The unit's side closes, as when a USB adapter is pulled: the program's side hangs up and its
  // device goes; the harness keeps the slave so that no other line takes its number meanwhile.
  void unplug();

  void setBaud(int baud) { byteSeconds_ = 10.0 / baud; }
  double byteSeconds() const { return byteSeconds_; }
  UnitSettings settings;

  // Bytes the unit sends once `readyAt` has come, after what it is sending already.
  // A stream frame and anything next to it are kept `streamGap` apart, as a unit leaves the line
  // quiet between the frames it hands over.
  void send(const std::string& bytes, double readyAt, bool streamFrame = false);
  // Bytes at the line rate, handed over `piece` bytes at a time (as a UART's FIFO does).
  void sendInPieces(const std::string& bytes, size_t piece);
  // When the last byte queued so far will have been handed over.
  double transmitFree() const { return transmitFree_; }
  // Bytes handed to the line as fast as it takes them, without line timing.
  void burst(const std::string& bytes);
  bool burstPending() const { return !backlog_.empty(); }

  // A stream of incoming messages from `fromAddress`, one-packet messages of `textLength`
  // characters, `gapSeconds` of quiet line between two frames.
  void startStream(int fromAddress, int textLength, double gapSeconds);
  void stopStream() { streaming_ = false; }
  long streamFrames() const { return streamFrames_; }

  std::vector<LineChunk> chunks;   // everything the program wrote, in order
  std::vector<LineChunk> packets;  // the data packets (lead byte and the rest joined)
  long bytesFromProgram = 0;
  long bytesToProgram = 0;
  std::function<void(const LineChunk&)> onPacket;
  // When set, every chunk each way is written there with its time.
  std::FILE* trace = nullptr;

 private:
  void onReadable(double t);
  void onChunk(double t, const std::string& chunk);
  void command(const std::string& frame, double at);
  void deliver(const std::string& bytes);
  void traceBytes(const char* direction, double t, const std::string& bytes) const;
  void flush();
  void pumpStream();

  // Runs `action` at `when` unless this line has been destroyed by then.
  void later(double when, std::function<void()> action);

  Loop& loop_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Pty pty_;
  double byteSeconds_;
  double receiveFree_ = 0;   // when the unit has heard everything written so far
  double transmitFree_ = 0;  // when the unit's line to the program is free again
  bool awaitingRest_ = false;
  std::string lead_;
  std::string rest_;
  double leadAt_ = 0;
  std::string backlog_;
  bool streaming_ = false;
  int streamFrom_ = 2;
  int streamLength_ = 30;
  double streamGap_ = 0.1;
  bool lastWasStream_ = false;
  long streamFrames_ = 0;
  int streamNumber_ = 0;
};

// A DataPacket as the unit hands it over from a remote unit: one whole message.
std::string incomingFrame(int toAddress, int fromAddress, int number, const std::string& text);

}  // namespace bench
