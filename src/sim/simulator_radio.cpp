// The radio network behind the local unit: the remote units, the packets the local unit relays
// to them (broadcast or to one unit), and the messages they send back.
#include <algorithm>

#include "sim/simulator_parts.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

// A packet the remote unit has taken; a complete message may be echoed.
void deliverToRemote(SimState& st, RemoteUnit& remote, std::string_view text, bool broadcast,
                     double at) {
  const std::string who = "unit " + std::to_string(remote.address);
  // STX opens a message, later packets add to it and an ETX at the end of a packet closes it: STX
  // "AB" followed by "CD" ETX gives "ABCD".
  if (!text.empty() && text.front() == kStx) {
    if (remote.messageOpen) note(st, "radio", who + " drops an unfinished message");
    remote.messageOpen = true;
    remote.messageText = Bytes(text.substr(1));
  } else if (remote.messageOpen) {
    remote.messageText += text;
  } else {
    note(st, "radio", who + " ignores a packet that begins no message");
    return;
  }
  // Only the last byte is looked at, so an ETX inside a packet is kept as text and the message
  // stays open.
  if (remote.messageText.empty() || remote.messageText.back() != kEtx) return;
  remote.messageText.pop_back();
  remote.messageOpen = false;
  const Bytes message = remote.messageText;
  remote.messageText.clear();
  remote.received.push_back(message);
  note(st, "radio", who + " has the message " + safeText(message));
  // A broadcast is not echoed. The echo is due echoDelay after the packet's radio time is over,
  // and later if another inbound message still has the radio.
  if (st.settings.echo && !broadcast) {
    sendFromRemote(st, remote, cutIntoPacketTexts(message), at + st.settings.echoDelay, "its echo");
  }
}

std::string packetName(int number) {
  return "packet " + std::to_string(number);
}

}  // namespace

RemoteUnit* findRemote(SimState& st, int address) {
  // The pointer leads into st.remotes and holds only while no unit is added to or removed from
  // that vector.
  for (auto& r : st.remotes) {
    if (r.address == address) return &r;
  }
  return nullptr;
}

void queueRemotePacket(SimState& st, RemoteUnit& remote, const Bytes& packetText, double at) {
  // The local unit is the destination here, so it takes the high half: local unit 1 and remote
  // unit 3 give 0x13.
  const uint8_t lead = makeAddressByte(st.address, remote.address);
  Bytes frame = buildDataPacket(lead, remote.nextPacketNumber, packetText);
  std::string trace = dataPacketText(frame) + "  packet " +
                      std::to_string(remote.nextPacketNumber) + " " +
                      addresses(st.address, remote.address);
  queueFrame(st, std::move(frame), OutKind::RemotePacket, at, true, std::move(trace));
  // The number moves on even when queueFrame drops the frame because the unit is unplugged. The
  // trace above has to be built before this and before the frame is moved away.
  remote.nextPacketNumber = packetNumberAfter(remote.nextPacketNumber);
}

void sendFromRemote(SimState& st, RemoteUnit& remote, const std::vector<Bytes>& packets,
                    double start, std::string_view what) {
  // Inbound messages share one radio channel: each starts when the one before it is through, even
  // if another unit sent that one.
  double t = std::max(start, st.inboundRadioFreeAt);
  const double radio = st.settings.radioTime;
  note(st, "radio",
       "unit " + std::to_string(remote.address) + " sends " + std::string(what) + " in " +
           std::to_string(packets.size()) + (packets.size() == 1 ? " packet" : " packets"));
  for (size_t i = 0; i < packets.size(); ++i) {
    int attempt = 1;
    bool arrived = false;
    for (; attempt <= kRadioAttempts; ++attempt) {
      if (!chance(st, st.settings.lossPercent)) {
        arrived = true;
        break;
      }
    }
    // Every attempt costs one radioTime: at 0.5 s, a packet that arrives on the third attempt adds
    // 1.5 s. When all fail, attempt has run one past the limit, so the constant is used instead.
    t += (arrived ? attempt : kRadioAttempts) * radio;
    if (!arrived) {
      note(st, "radio",
           "packet " + std::to_string(i + 1) + " from unit " + std::to_string(remote.address) +
               " is lost after " + std::to_string(kRadioAttempts) + " attempts");
      // The rest of the message still goes out. The lost packet takes no packet number, because
      // numbers are given out in queueRemotePacket.
      continue;
    }
    queueRemotePacket(st, remote, packets[i], t);
  }
  st.inboundRadioFreeAt = t;
}

std::string longMessage(int length) {
  std::string text = "LONG MESSAGE OF " + std::to_string(length) + " BYTES ";
  for (int i = 0; static_cast<int>(text.size()) < length; ++i)
    text += static_cast<char>('0' + i % 10);
  // This cuts the heading itself when the length is shorter than it: 10 gives "LONG MESSA".
  text.resize(static_cast<size_t>(length));
  return text;
}

RemoteUnit& nextSpeaker(SimState& st, std::string& text) {
  // There must be at least one remote unit, or the modulo divides by zero; talk and
  // queueFloodFrame both check first. They share talkTurn, so the turns carry on from one to the
  // other.
  RemoteUnit& remote = st.remotes[st.talkTurn++ % st.remotes.size()];
  ++remote.messagesOfItsOwn;
  text = "HELLO FROM UNIT " + std::to_string(remote.address) + ", MESSAGE " +
         std::to_string(remote.messagesOfItsOwn);
  return remote;
}

void talk(SimState& st) {
  if (st.remotes.empty()) return;
  std::string text;
  RemoteUnit& remote = nextSpeaker(st, text);
  sendFromRemote(st, remote, cutIntoPacketTexts(text), st.now, "a message of its own");
}

RelayResult relayBroadcast(SimState& st, const FromTerminal& packet) {
  std::vector<RemoteUnit*> took;
  std::string names;
  for (auto& r : st.remotes) {
    // Each unit has its own single chance to miss the packet, and there are no retries.
    if (chance(st, st.settings.lossPercent)) continue;
    took.push_back(&r);
    names += " " + std::to_string(r.address);
  }
  note(st, "radio",
       "broadcast " + packetName(packet.number) + ": " +
           (took.empty() ? "no unit took it" : "taken by" + names));
  RelayResult result;
  result.at = st.now + st.settings.radioTime;
  // Delivery waits until the note above is written, so that the trace shows the broadcast before
  // what the units make of it.
  for (RemoteUnit* r : took) deliverToRemote(st, *r, packet.text, true, result.at);
  // A broadcast has no one unit to answer for it: the unit reports the end of the message once
  // its last packet (the one with the ETX) has gone out, and lets the earlier ones pass.
  const bool lastPacket = !packet.text.empty() && packet.text.back() == kEtx;
  result.kind =
      lastPacket ? RelayResult::Kind::broadcastFinished : RelayResult::Kind::broadcastGoesOn;
  return result;
}

RelayResult relayAddressed(SimState& st, const FromTerminal& packet) {
  RelayResult result;
  result.destination = packet.lead >> 4;
  const int destination = result.destination;
  // A packet addressed to the local unit itself is handled like one to an address where no unit
  // exists.
  RemoteUnit* remote = destination != st.address ? findRemote(st, destination) : nullptr;
  int attempt = 1;
  bool delivered = false;
  bool answered = false;
  // Without a remote unit the loop does not run, yet the time below is still that of all ten
  // attempts.
  for (; remote != nullptr && attempt <= kRadioAttempts; ++attempt) {
    if (chance(st, st.settings.lossPercent)) continue;
    delivered = true;
    // The way out and the way back are lost separately, and delivered stays true once set. If
    // attempt 1 arrives but its answer is lost and attempt 2 is answered, the result is taken with
    // 1 retry.
    if (chance(st, st.settings.lossPercent) || chance(st, st.settings.answerLossPercent)) continue;
    answered = true;
    break;
  }
  const int attempts = answered ? attempt : kRadioAttempts;
  result.at = st.now + attempts * st.settings.radioTime;
  const std::string unit = "unit " + std::to_string(destination);
  const std::string name = packetName(packet.number);
  if (answered) {
    result.kind = RelayResult::Kind::taken;
    result.retries = attempt - 1;
    note(st, "radio",
         unit + " took " + name +
             (attempt == 1 ? " at once" : " after " + std::to_string(attempt - 1) + " retries"));
  } else if (delivered) {
    result.kind = RelayResult::Kind::answersLost;
    note(st, "radio", unit + " took " + name + " but its answers were lost");
  } else {
    result.kind = RelayResult::Kind::nobodyAnswered;
    note(st, "radio", "no unit answers address " + std::to_string(destination));
  }
  // The text is handed over once, however many attempts arrived, so retries cannot double it in
  // the message.
  if (delivered) deliverToRemote(st, *remote, packet.text, false, result.at);
  return result;
}

}  // namespace kl::sim
