/*
 * Collects the outcome of each packet as a row while the events come in, and turns the rows into
 * CSV text only at the end. addCsvEvent takes the events in order; PacketCsv holds the message in
 * progress, the highest packet number that has had its outcome and the last packet sent, which
 * later events need to complete a row. When a message ends, by its successor or with the session,
 * endCsvMessage fills in the packets left over. An echo comes after its outcome and is written
 * into the row already stored.
 */
#include "record/packet_csv.h"

#include "record/drive_map.h"
#include "record/echo_statistics.h"
#include "record/json_lines.h"
#include "record/link_statistics.h"
#include "record/positions.h"

namespace kl {

namespace {

// The part of a row that differs from one kind of outcome to another. The outcome is a view that
// is copied into the stored row, so it must point to a literal or another name that is never
// freed.
struct CsvRow {
  int packet = 0;
  std::string_view outcome;
  std::string status;
  std::optional<double> statusMilliseconds;
  std::optional<int> attempts;
};

// The time is copied because the row outlives the stamp's view. A status time is dropped when the
// stamp says it is not known, so the column stays empty instead of showing a wrong figure.
void addRow(PacketCsv& csv, const CsvStamp& stamp, const MessagePlace& place, const CsvRow& row) {
  csv.rows.push_back(PacketCsvRow{
      .time = std::string{stamp.time},
      .place = place,
      .packet = row.packet,
      .outcome = row.outcome,
      .status = row.status,
      .statusMilliseconds = stamp.statusTimeKnown ? row.statusMilliseconds : std::nullopt,
      .attempts = row.attempts,
      .echo = std::nullopt,
      .position = stamp.position});
}

// The fields must keep the order and number of kPacketCsvHeader. A value that is absent still gets
// its comma, or the columns after it would shift to the left; a broadcast leaves the "to" column
// empty.
void putRow(std::string& out, const std::string& session, const PacketCsvRow& row) {
  const MessagePlace& place = row.place;
  out += csvField(row.time) + ',' + csvField(session) + ',' + std::to_string(place.message) + ',' +
         std::to_string(row.packet) + ',' + std::to_string(place.packets) + ',' +
         (place.broadcast ? std::string{} : std::to_string(place.toAddress)) + ',' +
         (place.broadcast ? "true" : "false") + ',' + csvField(row.outcome) + ',' +
         csvField(glyphText(row.status)) + ',';
  if (row.statusMilliseconds) out += decimalText(*row.statusMilliseconds);
  out += ',';
  if (row.attempts) out += std::to_string(*row.attempts);
  out += ',';
  if (row.echo) {
    out += echoResultText(row.echo->result);
    out += ',';
    if (row.echo->roundTripMilliseconds) out += decimalText(*row.echo->roundTripMilliseconds);
  } else {
    out += ',';
  }
  out += ',';
  if (row.position) {
    out += degreesText(row.position->lat) + ',' + degreesText(row.position->lon) + ',';
    if (row.position->distanceMetres) out += decimalText(*row.position->distanceMetres);
  } else {
    // The two commas stand after the empty lat and lon; distance_m is the last column and needs
    // none.
    out += ",,";
  }
  out += "\r\n";
}

// The count comes from the latest PacketSent, matched by packet number; a different number or a
// count of zero leaves the column empty.
std::optional<int> attemptsOf(const PacketCsv& csv, int packet) {
  if (csv.sentPacket == packet && csv.sentAttempts > 0) return csv.sentAttempts;
  return std::nullopt;
}

void addOutcome(PacketCsv& csv, const CsvStamp& stamp, const MessagePlace& place, CsvRow row) {
  // A packet of another message than the one in progress ends that one first.
  if (!csv.message || csv.message->message != place.message) {
    // This must come before the new place is stored, since it reads the old one and sets
    // packetsEnded back to 0.
    endCsvMessage(csv, stamp.time);
    csv.message = place;
  }
  addRow(csv, stamp, place, row);
  // The join gets the index of the row just added. Rows are only appended, so the index still fits
  // when the echo arrives.
  joinOutcome(csv.echoes, place.message, csv.rows.size() - 1);
  // The highest number counts, so an outcome for an earlier packet does not bring later ones back
  // as "not sent".
  csv.packetsEnded = std::max(csv.packetsEnded, row.packet);
}

// The map's names for the outcomes both know.
std::string_view statusOutcome(StatusKind kind) {
  if (kind == StatusKind::rxOk || kind == StatusKind::broadcastFinished) {
    return mapOutcomeName(MapOutcome::delivered);
  }
  // A kind that counts as delivered but is neither of the two above becomes retried; the rest are
  // failed.
  return mapOutcomeName(isDelivered(kind) ? MapOutcome::retried : MapOutcome::failed);
}

}  // namespace

std::string csvField(std::string_view text) {
  // Text with none of these characters goes out unchanged, so an empty field stays empty, without
  // quotes.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string{text};
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

void endCsvMessage(PacketCsv& csv, std::string_view time) {
  if (!csv.message) return;
  const MessagePlace place = *csv.message;
  const CsvStamp stamp{.time = time, .position = std::nullopt, .statusTimeKnown = true};
  // With 5 packets in the message and 3 as the highest ended, packets 4 and 5 get rows. They carry
  // the time of the event that ended the message and no position.
  for (int packet = csv.packetsEnded + 1; packet <= place.packets; ++packet) {
    addRow(csv, stamp, place,
           CsvRow{.packet = packet,
                  .outcome = "not sent",
                  .status = {},
                  .statusMilliseconds = std::nullopt,
                  .attempts = std::nullopt});
  }
  // With the message cleared, a second call adds nothing, so a session's end followed by a new
  // start does not repeat the rows.
  csv.message.reset();
  csv.packetsEnded = 0;
}

std::string packetCsvRows(const PacketCsv& csv) {
  std::string out;
  // The session name is read here and not when a row is added, so all rows show the same one.
  for (const PacketCsvRow& row : csv.rows) putRow(out, csv.session, row);
  return out;
}

void addCsvEvent(PacketCsv& csv, const LinkEvent& event, const CsvStamp& stamp) {
  std::visit(Overloaded{
                 [&](const SessionStarted&) {
                   endCsvMessage(csv, stamp.time);
                   startEchoJoin(csv.echoes);
                   // A name set beforehand, such as the log's, is kept; the start time only fills
                   // an empty one.
                   if (csv.session.empty()) csv.session = stamp.time;
                 },
                 [&](const MessageStarted& e) {
                   endCsvMessage(csv, stamp.time);
                   csv.message = e.place;
                 },
                 [&](const PacketSent& e) {
                   // No row yet: the packet's outcome is still to come, and its row picks up these
                   // attempts.
                   csv.sentPacket = e.packet;
                   csv.sentAttempts = e.attempts;
                 },
                 [&](const StatusReceived& e) {
                   const std::optional<StatusKind> kind = statusKindOf(e.text);
                   // A code the terminal does not know leaves the packet in flight.
                   if (!kind) return;
                   addOutcome(csv, stamp, e.place,
                              CsvRow{.packet = e.packet,
                                     .outcome = statusOutcome(*kind),
                                     .status = e.text,
                                     .statusMilliseconds = e.milliseconds,
                                     .attempts = attemptsOf(csv, e.packet)});
                 },
                 [&](const TimedOut& e) {
                   // The attempts come from the event itself, because sentAttempts belongs to the
                   // last packet that went out whole.
                   addOutcome(csv, stamp, e.place,
                              CsvRow{.packet = e.packet,
                                     .outcome = mapOutcomeName(MapOutcome::timeout),
                                     .status = {},
                                     .statusMilliseconds = std::nullopt,
                                     .attempts = e.attempts});
                 },
                 [&](const NoStatus& e) {
                   // Any reason other than the status time-out gives "interrupted", which is not
                   // one of the map's names.
                   const bool gaveUp = e.reason == NoStatusReason::statusTimeOut;
                   addOutcome(csv, stamp, e.place,
                              CsvRow{.packet = e.packet,
                                     .outcome = gaveUp ? mapOutcomeName(MapOutcome::noStatus)
                                                       : std::string_view{"interrupted"},
                                     .status = {},
                                     .statusMilliseconds = std::nullopt,
                                     .attempts = attemptsOf(csv, e.packet)});
                 },
                 [&](const SessionEnded&) { endCsvMessage(csv, stamp.time); },
                 // The rest are no packet's outcome.
                 [](const PortEvent&) {},
                 [](const UnitAddressFound&) {},
                 [](const MessageReceived&) {},
                 [](const PacketLost&) {},
                 [](const UnitTestEnded&) {},
                 [](const ResetSent&) {},
                 [](const NodeAddressSet&) {},
                 [](const ModeChanged&) {},
                 [&](const EchoChecked& e) {
                   // An echo that matches no stored outcome changes nothing; a match may lie in a
                   // message that has already ended.
                   if (const auto row = outcomeOfEcho(csv.echoes, e)) {
                     csv.rows[*row].echo = joinedEcho(e);
                   }
                 },
                 [](const NotEchoed&) {},
                 [](const Outage&) {},
                 [](const GpsEvent&) {},
             },
             event);
}

}  // namespace kl
