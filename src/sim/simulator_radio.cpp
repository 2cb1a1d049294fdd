// The radio network behind the local units: the remote units, the packets a local unit relays to
// them or to another local unit (broadcast or to one unit), and the messages sent back.
#include <algorithm>
#include <cstdio>

#include "sim/simulator_parts.h"
#include "sim/trace.h"
#include "sim/track.h"

namespace kl::sim {

namespace {

// A packet the remote unit has taken; a complete message may be echoed.
void deliverToRemote(SimState& st, LocalUnit& unit, RemoteUnit& remote, std::string_view text,
                     bool broadcast, double at) {
  // Puts packets together: STX opens a message and drops one left open, later texts are added, and
  // an ETX at the very end completes it. STX AB, then CD ETX, gives ABCD; the marks are not kept.
  const std::string who = "unit " + std::to_string(remote.address);
  if (!text.empty() && text.front() == kStx) {
    if (remote.messageOpen) note(st, unit, "radio", who + " drops an unfinished message");
    remote.messageOpen = true;
    remote.messageText = Bytes(text.substr(1));
  } else if (remote.messageOpen) {
    remote.messageText += text;
  } else {
    note(st, unit, "radio", who + " ignores a packet that begins no message");
    return;
  }
  // Only the last byte is looked at, so an ETX inside a text does not end the message. Empty means
  // that nothing has followed the STX yet.
  if (remote.messageText.empty() || remote.messageText.back() != kEtx) return;
  remote.messageText.pop_back();
  remote.messageOpen = false;
  const Bytes message = remote.messageText;
  remote.messageText.clear();
  remote.received.push_back(message);
  note(st, unit, "radio", who + " has the message " + safeText(message));
  // The echo takes the same road as other messages, so it can be lost or have to wait for the
  // radio.
  if (st.settings.echo && !broadcast) {
    sendFromRemote(st, unit, remote, cutIntoPacketTexts(message), at + st.settings.echoDelay,
                   "its echo");
  }
}

// A packet another local unit has taken goes on to its terminal as it came, from the sender.
void deliverToPeer(SimState& st, const LocalUnit& unit, LocalUnit& peer, const FromTerminal& packet,
                   bool broadcast, double at) {
  // The lead byte is made anew for this receiver, while packet number and text stay as the
  // sender's terminal gave them; queueRemotePacket numbers its packets itself.
  const uint8_t lead = broadcast ? kBroadcastByte : makeAddressByte(peer.address, unit.address);
  Bytes frame = buildDataPacket(lead, packet.number, packet.text);
  std::string trace = dataPacketText(frame) + "  packet " + std::to_string(packet.number) + " " +
                      (broadcast ? "broadcast" : addresses(peer.address, unit.address)) +
                      " from unit " + std::to_string(unit.address);
  queueFrame(st, peer, std::move(frame), OutKind::RemotePacket, at, true, std::move(trace));
}

std::string packetName(int number) {
  return "packet " + std::to_string(number);
}

// The loss that distance adds to an attempt at time `at` between a local unit and the base, where
// the remote units are.
double rangeLossAt(const SimState& st, double at) {
  if (!hasTrack(st.settings)) return 0;
  const double distance = distanceMetres(basePoint(st.settings), positionAt(st.settings, at));
  return rangeLossPercent(distance, st.settings.rangeMetres);
}

// One way of one attempt: the radio's loss, and the distance's on top.
bool lostOnTheWay(SimState& st, double rangeLoss) {
  // The second draw is made only if the first did not lose the packet, so the losses combine
  // rather than add: 20 % and 50 % make 60 %.
  return chance(st, st.settings.lossPercent) || chance(st, rangeLoss);
}

// With the local units on the move, each attempt to or from the base is traced with its distance.
void noteAttempt(SimState& st, const LocalUnit& unit, double at, int attempt, double rangeLoss,
                 std::string_view outcome) {
  if (!hasTrack(st.settings) || st.settings.quiet) return;
  char text[128];
  std::snprintf(text, sizeof text, "attempt %d at %.1f m (range loss %.1f %%): ", attempt,
                distanceMetres(basePoint(st.settings), positionAt(st.settings, at)), rangeLoss);
  // Pushed directly because note stamps the present moment, while a retry has a later time of its
  // own. Trace lines are therefore not in strict order of time.
  st.trace.push_back(traceLine(at, "radio", unitLabel(st, unit) + text + std::string(outcome)));
}

}  // namespace

RemoteUnit* findRemote(SimState& st, int address) {
  for (auto& r : st.remotes) {
    if (r.address == address) return &r;
  }
  return nullptr;
}

void queueRemotePacket(SimState& st, LocalUnit& unit, RemoteUnit& remote, const Bytes& packetText,
                       double at) {
  const uint8_t lead = makeAddressByte(unit.address, remote.address);
  Bytes frame = buildDataPacket(lead, remote.nextPacketNumber, packetText);
  std::string trace = dataPacketText(frame) + "  packet " +
                      std::to_string(remote.nextPacketNumber) + " " +
                      addresses(unit.address, remote.address);
  queueFrame(st, unit, std::move(frame), OutKind::RemotePacket, at, true, std::move(trace));
  // The number moves on only here, for packets that are handed on: one lost on the radio uses up
  // no number. The count is the remote unit's own, whichever local unit it speaks to.
  remote.nextPacketNumber = packetNumberAfter(remote.nextPacketNumber);
}

void sendFromRemote(SimState& st, LocalUnit& unit, RemoteUnit& remote,
                    const std::vector<Bytes>& packets, double start, std::string_view what) {
  // The whole transmission is worked out at the moment of the call: losses are drawn and frames
  // queued with future times, so later changes to the loss settings do not touch it. It starts
  // once earlier messages to this local unit are through.
  double t = std::max(start, unit.inboundRadioFreeAt);
  const double radio = st.settings.radioTime;
  note(st, unit, "radio",
       "unit " + std::to_string(remote.address) + " sends " + std::string(what) + " in " +
           std::to_string(packets.size()) + (packets.size() == 1 ? " packet" : " packets"));
  for (size_t i = 0; i < packets.size(); ++i) {
    int attempt = 1;
    bool arrived = false;
    for (; attempt <= kRadioAttempts; ++attempt) {
      const double at = t + (attempt - 1) * radio;
      const double rangeLoss = rangeLossAt(st, at);
      if (!lostOnTheWay(st, rangeLoss)) {
        noteAttempt(st, unit, at, attempt, rangeLoss, "arrived");
        arrived = true;
        break;
      }
      noteAttempt(st, unit, at, attempt, rangeLoss, "lost");
    }
    // A lost packet leaves attempt at 11, hence the constant. With 0.1 s an attempt, a packet sent
    // at 5.0 that arrives on its third attempt is there at 5.3, when the next one starts.
    t += (arrived ? attempt : kRadioAttempts) * radio;
    if (!arrived) {
      note(st, unit, "radio",
           "packet " + std::to_string(i + 1) + " from unit " + std::to_string(remote.address) +
               " is lost after " + std::to_string(kRadioAttempts) + " attempts");
      // The rest of the message still goes out, so the terminal gets it with a piece missing.
      continue;
    }
    queueRemotePacket(st, unit, remote, packets[i], t);
  }
  unit.inboundRadioFreeAt = t;
}

std::string longMessage(int length) {
  std::string text = "LONG MESSAGE OF " + std::to_string(length) + " BYTES ";
  // Digits fill up what the heading leaves: for 40 the heading takes 25 characters and 15 digits
  // follow.
  for (int i = 0; static_cast<int>(text.size()) < length; ++i)
    text += static_cast<char>('0' + i % 10);
  // Cuts the heading itself when length is shorter: 10 leaves LONG MESSA. The length must not be
  // negative.
  text.resize(static_cast<size_t>(length));
  return text;
}

RemoteUnit& nextSpeaker(SimState& st, std::string& text) {
  // Needs at least one remote unit, as a remainder by 0 is undefined; talk and the flood check
  // this first, and they share the one turn counter.
  RemoteUnit& remote = st.remotes[st.talkTurn++ % st.remotes.size()];
  ++remote.messagesOfItsOwn;
  text = "HELLO FROM UNIT " + std::to_string(remote.address) + ", MESSAGE " +
         std::to_string(remote.messagesOfItsOwn);
  return remote;
}

void talk(SimState& st) {
  if (st.remotes.empty()) return;
  // Each remote unit speaks to every local unit in turn.
  LocalUnit& listener = st.units[st.talkTurn / st.remotes.size() % st.units.size()];
  std::string text;
  // This moves talkTurn on, so the listener has to be chosen first. With two remote and two local
  // units, turns 0 and 1 go to the first local unit, 2 and 3 to the second, and 4 to the first
  // again.
  RemoteUnit& remote = nextSpeaker(st, text);
  sendFromRemote(st, listener, remote, cutIntoPacketTexts(text), st.now, "a message of its own");
}

RelayResult relayBroadcast(SimState& st, LocalUnit& unit, const FromTerminal& packet) {
  // Who took the packet is settled before anything is delivered, so the trace names the takers
  // ahead of what they do with it. There is one attempt and no retry.
  std::vector<RemoteUnit*> took;
  std::vector<LocalUnit*> peersTook;
  std::string names;
  const double rangeLoss = rangeLossAt(st, st.now);
  for (auto& r : st.remotes) {
    if (lostOnTheWay(st, rangeLoss)) continue;
    took.push_back(&r);
    names += " " + std::to_string(r.address);
  }
  for (auto& peer : st.units) {
    if (&peer == &unit || chance(st, st.settings.lossPercent)) continue;
    peersTook.push_back(&peer);
    names += " " + std::to_string(peer.address);
  }
  note(st, unit, "radio",
       "broadcast " + packetName(packet.number) + ": " +
           (names.empty() ? "no unit took it" : "taken by" + names));
  RelayResult result;
  result.at = st.now + st.settings.radioTime;
  for (RemoteUnit* r : took) deliverToRemote(st, unit, *r, packet.text, true, result.at);
  for (LocalUnit* peer : peersTook) deliverToPeer(st, unit, *peer, packet, true, result.at);
  // A broadcast has no one unit to answer for it: the unit reports the end of the message once
  // its last packet (the one with the ETX) has gone out, and lets the earlier ones pass.
  const bool lastPacket = !packet.text.empty() && packet.text.back() == kEtx;
  result.kind =
      lastPacket ? RelayResult::Kind::broadcastFinished : RelayResult::Kind::broadcastGoesOn;
  return result;
}

RelayResult relayAddressed(SimState& st, LocalUnit& unit, const FromTerminal& packet) {
  RelayResult result;
  result.destination = destinationOf(packet.lead);
  const int destination = result.destination;
  // A packet to the unit's own address finds neither remote nor peer, so the loop is skipped and
  // it ends as nobodyAnswered after the time of all ten attempts.
  const bool elsewhere = destination != unit.address;
  RemoteUnit* remote = elsewhere ? findRemote(st, destination) : nullptr;
  LocalUnit* peer = elsewhere ? findLocalUnit(st, destination) : nullptr;
  int attempt = 1;
  bool delivered = false;
  bool answered = false;
  for (; (remote != nullptr || peer != nullptr) && attempt <= kRadioAttempts; ++attempt) {
    // Both local units travel together: only the way to the base costs distance.
    const double at = st.now + (attempt - 1) * st.settings.radioTime;
    const double rangeLoss = remote != nullptr ? rangeLossAt(st, at) : 0;
    if (lostOnTheWay(st, rangeLoss)) {
      noteAttempt(st, unit, at, attempt, rangeLoss, "lost on the way");
      continue;
    }
    // Stays true if a later attempt fails. The packet is handed over once, after the loop, so
    // retries make no duplicates.
    delivered = true;
    if (lostOnTheWay(st, rangeLoss) || chance(st, st.settings.answerLossPercent)) {
      noteAttempt(st, unit, at, attempt, rangeLoss, "taken, its answer lost");
      continue;
    }
    noteAttempt(st, unit, at, attempt, rangeLoss, "taken and answered");
    answered = true;
    break;
  }
  // Attempts that ran out, or never ran, cost the full ten: 1 s at 0.1 s each. An answer on the
  // third makes 0.3 s and two retries.
  const int attempts = answered ? attempt : kRadioAttempts;
  result.at = st.now + attempts * st.settings.radioTime;
  const std::string who = "unit " + std::to_string(destination);
  const std::string name = packetName(packet.number);
  if (answered) {
    result.kind = RelayResult::Kind::taken;
    result.retries = attempt - 1;
    note(st, unit, "radio",
         who + " took " + name +
             (attempt == 1 ? " at once" : " after " + std::to_string(attempt - 1) + " retries"));
  } else if (delivered) {
    result.kind = RelayResult::Kind::answersLost;
    note(st, unit, "radio", who + " took " + name + " but its answers were lost");
  } else {
    // Reached both for an address nobody has and for a packet lost on every attempt.
    result.kind = RelayResult::Kind::nobodyAnswered;
    note(st, unit, "radio", "no unit answers address " + std::to_string(destination));
  }
  // Delivered as of result.at, even if an earlier attempt got through, so the echo delay counts
  // from when the sender knows the outcome.
  if (delivered && remote != nullptr)
    deliverToRemote(st, unit, *remote, packet.text, false, result.at);
  if (delivered && peer != nullptr) deliverToPeer(st, unit, *peer, packet, false, result.at);
  return result;
}

}  // namespace kl::sim
