/*
 * Plays a unit at the far end of a serial line, using a pseudo-terminal and the timing a real line
 * would have at the given baud rate. Bytes from the program pass from onReadable to onChunk, which
 * works out when the line would have carried them and sorts them into commands, lead bytes and
 * packets. Answers and streamed frames go through send, which books time on the transmit side and
 * has deliver called when the bytes are due. Everything outgoing ends in one backlog that flush
 * writes as fast as the terminal takes it. Callbacks in the loop hold this object's address, so
 * they are removed or disarmed before it goes.
 */
#include "unit_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "link/codec.h"

namespace bench {

// Addresses are cut to their low four bits, as two of them share one byte.
std::string incomingFrame(int toAddress, int fromAddress, int number, const std::string& text) {
  return kl::buildDataPacket(kl::makeAddressByte(toAddress & 15, fromAddress & 15), number,
                             kl::kStx + text + kl::kEtx);
}

// A byte takes ten bit times on the line, so 4800 baud gives about 2.08 ms per byte.
UnitLine::UnitLine(Loop& loop, int baud, UnitSettings s)
    : settings(s), loop_(loop), pty_(openPty(25, 80)), byteSeconds_(10.0 / baud) {
  setRaw(pty_.slave);
  // Writing is asked for only while there is a backlog; a terminal that can take bytes would
  // otherwise wake the loop again and again.
  loop_.watch(
      pty_.master, [this](double t) { onReadable(t); }, [this] { return !backlog_.empty(); },
      [this](double) { flush(); });
}

UnitLine::~UnitLine() {
  unplug();
  close(pty_.slave);
}

void UnitLine::unplug() {
  // May be called twice, as the destructor calls it again. The loop forgets the descriptor before
  // it is closed, because its number can be reused.
  if (pty_.master < 0) return;
  loop_.unwatch(pty_.master);
  close(pty_.master);
  pty_.master = -1;
}

void UnitLine::linkInto(const std::string& dir) const {
  const std::string link = dir + "/COM2";
  // symlink fails if the name exists, so an old link goes first. There may be none, so the result
  // is ignored.
  unlink(link.c_str());
  if (symlink(pty_.slaveName.c_str(), link.c_str()) != 0) {
    throw std::runtime_error("cannot make " + link);
  }
}

void UnitLine::onReadable(double t) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pty_.master, buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN, or EIO while nobody holds the slave side open
    bytesFromProgram += n;
    onChunk(t, std::string(buffer, static_cast<size_t>(n)));
  }
}

void UnitLine::onChunk(double t, const std::string& chunk) {
  // A chunk starts arriving when the line is free, and not before it was read. At 4800 baud, 48
  // bytes read at 0 s are heard at 0.1 s, and one more byte read at 0.05 s is heard at about 0.102
  // s.
  const double heard = std::max(t, receiveFree_) + byteSeconds_ * static_cast<double>(chunk.size());
  receiveFree_ = heard;
  chunks.push_back(LineChunk{t, heard, chunk});
  if (trace != nullptr) traceBytes("program -> unit", t, chunk);
  if (!settings.playsUnit) return;

  // A command frame is written whole; its count byte is never 0 in a data packet.
  if (chunk.size() >= 4 && chunk[1] == 0 && (chunk[2] == 1 || chunk[2] == 2)) {
    awaitingRest_ = false;
    command(chunk, heard);
    return;
  }
  // A single byte with nothing after the lead yet is taken as the lead sent again, and falls
  // through to the code below.
  if (awaitingRest_ && !(chunk.size() == 1 && rest_.empty())) {
    rest_ += chunk;
    // The second byte of the rest counts the bytes after it, so a count of 5 completes at 7 bytes.
    // The size is checked first because the count may not have arrived.
    if (rest_.size() >= 2 && rest_.size() >= 2u + static_cast<uint8_t>(rest_[1])) {
      awaitingRest_ = false;
      const LineChunk packet{leadAt_, heard, lead_ + rest_};
      packets.push_back(packet);
      // The hook runs before `answerPackets` is read, so it can still change how this packet is
      // answered.
      if (onPacket) onPacket(packet);
      if (!settings.answerPackets) return;
      send(kl::buildStatusReply(static_cast<uint8_t>(lead_[0]), static_cast<uint8_t>(rest_[0]),
                                settings.status),
           heard + settings.radioSeconds);
    }
    return;
  }
  if (chunk.size() == 1) {  // a lead byte, written alone
    lead_ = chunk;
    rest_.clear();
    leadAt_ = t;
    if (settings.echoLeads) {
      awaitingRest_ = true;
      send(chunk, heard);
    }
  }
}

// The caller has checked that the frame has at least four bytes; the fifth, the new address, is
// checked here.
void UnitLine::command(const std::string& frame, double at) {
  const uint8_t unitByte = kl::makeAddressByte(settings.address, settings.address);
  switch (frame[3]) {
    case kl::kAddressPollCode:
      if (settings.answerPoll) send(kl::buildAddressReply(settings.address), at);
      break;
    case kl::kBatteryTestCode:
      send(kl::buildTestReply(kl::kBatteryTestCode, unitByte, true, 0, 0), at);
      break;
    case kl::kSelfTestCode:
      send(kl::buildTestReply(kl::kSelfTestCode, unitByte, settings.selfTestPasses, 0, 0), at);
      break;
    case kl::kSetAddressCode:
      if (frame.size() >= 5) settings.address = frame[4] & 15;
      break;
    default:  // warm reset: no answer
      break;
  }
}

void UnitLine::later(double when, std::function<void()> action) {
  // The loop may still hold the action after this object is gone. The weak pointer then has
  // expired and the action does nothing.
  std::weak_ptr<int> alive = alive_;
  loop_.at(when, [alive, action = std::move(action)] {
    if (!alive.expired()) action();
  });
}

void UnitLine::send(const std::string& bytes, double readyAt, bool streamFrame) {
  // An echo of a lead byte goes out as soon as the line is free.
  const bool frame = bytes.size() > 1;
  // The gap separates a streamed frame from the frame before it, and the next frame from a
  // streamed one. Echoes of lead bytes neither wait for it nor change `lastWasStream_`.
  const double gap = frame && (streamFrame || lastWasStream_) && streaming_ ? streamGap_ : 0.0;
  if (frame) lastWasStream_ = streamFrame;
  const double start = std::max({readyAt, transmitFree_ + gap, now()});
  const double end = start + byteSeconds_ * static_cast<double>(bytes.size());
  transmitFree_ = end;
  if (settings.perByte) {
    for (size_t k = 0; k < bytes.size(); ++k) {
      const std::string one(1, bytes[k]);
      // Each byte arrives when its last bit would: the third one, k = 2, three byte times after
      // the start.
      later(start + byteSeconds_ * static_cast<double>(k + 1), [this, one] { deliver(one); });
    }
  } else {
    later(end, [this, bytes] { deliver(bytes); });
  }
}

// `piece` must not be 0, or the loop would not advance. Ten bytes in pieces of 4 arrive after 4, 8
// and 10 byte times.
void UnitLine::sendInPieces(const std::string& bytes, size_t piece) {
  const double start = std::max(transmitFree_, now());
  for (size_t k = 0; k < bytes.size(); k += piece) {
    const std::string part = bytes.substr(k, piece);
    const double at = start + byteSeconds_ * static_cast<double>(k + part.size());
    later(at, [this, part] { deliver(part); });
  }
  transmitFree_ = start + byteSeconds_ * static_cast<double>(bytes.size());
}

// Skips the line's timing altogether and leaves `transmitFree_` as it was.
void UnitLine::burst(const std::string& bytes) {
  backlog_ += bytes;
  flush();
}

void UnitLine::traceBytes(const char* direction, double t, const std::string& bytes) const {
  std::fprintf(trace, "%14.6f %s %3zu:", t, direction, bytes.size());
  for (size_t i = 0; i < bytes.size() && i < 40; ++i) {
    std::fprintf(trace, " %02X", static_cast<unsigned char>(bytes[i]));
  }
  std::fprintf(trace, "%s\n", bytes.size() > 40 ? " ..." : "");
}

void UnitLine::deliver(const std::string& bytes) {
  if (trace != nullptr) traceBytes("unit -> program", now(), bytes);
  backlog_ += bytes;
  flush();
}

void UnitLine::flush() {
  while (!backlog_.empty()) {
    const ssize_t n = ::write(pty_.master, backlog_.data(), backlog_.size());
    if (n <= 0) break;  // the line is full: the loop calls again once it can take more
    bytesToProgram += n;
    // A write may take just part of the backlog, and the remainder keeps its order for the next
    // call.
    backlog_.erase(0, static_cast<size_t>(n));
  }
}

void UnitLine::startStream(int fromAddress, int textLength, double gapSeconds) {
  streamFrom_ = fromAddress;
  streamLength_ = textLength;
  streamGap_ = gapSeconds;
  // A stream already running takes the new values from its next frame. Starting pumpStream again
  // would set off a second chain of frames.
  if (streaming_) return;
  streaming_ = true;
  pumpStream();
}

void UnitLine::pumpStream() {
  if (!streaming_) return;
  char head[32];
  // This head is 16 characters up to 999999 frames, so a shorter text length cuts into the frame
  // number.
  std::snprintf(head, sizeof head, "incoming %06ld ", streamFrames_ + 1);
  std::string text = head;
  while (static_cast<int>(text.size()) < streamLength_) {
    text += static_cast<char>('a' + (text.size() % 26));
  }
  text.resize(static_cast<size_t>(streamLength_));
  // Runs from 1 to 7 and then back to 1, so a streamed frame never has number 0.
  streamNumber_ = streamNumber_ % 7 + 1;
  // The same start send() arrives at, which takes the later of the two times, so the gap is not
  // added twice.
  const double start = std::max(now(), transmitFree_ + streamGap_);
  send(incomingFrame(settings.address, streamFrom_, streamNumber_, text), start, true);
  ++streamFrames_;
  // The next frame is queued once this one has begun, so the queue never runs ahead.
  later(start, [this] { pumpStream(); });
}

}  // namespace bench
