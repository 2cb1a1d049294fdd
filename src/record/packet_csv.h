// The packets of a session as CSV (RFC 4180, UTF-8, CRLF line ends) for spreadsheets: one row per
// packet outcome, including the packets of a message that never went out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "record/echo_join.h"
#include "record/link_event.h"
#include "record/log_reader.h"

namespace kl {

inline constexpr std::string_view kPacketCsvHeader =
    "time,session,message,packet,packets,to,broadcast,outcome,status,status_ms,attempts,echo,"
    "round_trip_ms,lat,lon,distance_m\r\n";

// One field, quoted when it holds a comma, a quote or a line end (its quotes doubled).
std::string csvField(std::string_view text);

// What one event's line adds beside the event itself.
struct CsvStamp {
  std::string_view time;  // as the log writes it
  std::optional<LoggedPosition> position;
  bool statusTimeKnown = true;
};

// One packet's outcome, kept as figures until the CSV is written, so that the echo that comes
// after it can still join it.
struct PacketCsvRow {
  std::string time;
  MessagePlace place;
  int packet = 0;
  std::string_view outcome;  // a name that lives as long as the program
  std::string status;        // code-page bytes
  std::optional<double> statusMilliseconds;
  std::optional<int> attempts;
  std::optional<JoinedEcho> echo;
  std::optional<LoggedPosition> position;
};

struct PacketCsv {
  std::vector<PacketCsvRow> rows;
  // The session column: the log's name as the report names the session ("run.jsonl",
  // "run.jsonl #2"), or when there is no log, the time the session started.
  std::string session;
  EchoJoin echoes;
  // The message in progress and how many of its packets have had their outcome.
  std::optional<MessagePlace> message;
  int packetsEnded = 0;
  // The last packet that went out whole, and its lead bytes.
  int sentPacket = 0;
  int sentAttempts = 0;
};

void addCsvEvent(PacketCsv& csv, const LinkEvent& event, const CsvStamp& stamp);
// The packets of the message in progress that have no outcome never went out: rows "not sent".
void endCsvMessage(PacketCsv& csv, std::string_view time);
// The rows as CSV lines, each ended by CRLF, without the header.
std::string packetCsvRows(const PacketCsv& csv);

}  // namespace kl
