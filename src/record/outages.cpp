/*
 * Folds the event stream into outages: the time an outage begins waits in the caller's
 * OutageWatch, and the event that ends it turns that time into an Outage. One watch must see a
 * session's events in order, with outagesAtEnd last to close what is still open.
 */
#include "record/outages.h"

namespace kl {

namespace {

Outage outageFrom(OutageKind kind, double start, double end) {
  return Outage{.at = end, .kind = kind, .start = start, .seconds = end - start};
}

void endUnitSilence(OutageWatch& watch, double at, std::vector<Outage>& ended) {
  if (!watch.unitSilentSince) return;
  ended.push_back(outageFrom(OutageKind::unit, *watch.unitSilentSince, at));
  watch.unitSilentSince.reset();
}

// A lead byte written at `firstLeadAt` had no echo: the unit has been silent since then.
void noteSilence(OutageWatch& watch, double firstLeadAt) {
  // The earliest start is kept: timeouts with first leads at 20 and then 25 leave the silence
  // starting at 20.
  if (watch.portLostAt || watch.unitSilentSince) return;
  if (watch.portBackAt && firstLeadAt < *watch.portBackAt) return;
  watch.unitSilentSince = firstLeadAt;
}

}  // namespace

std::vector<Outage> outagesEndedBy(OutageWatch& watch, const LinkEvent& event) {
  std::vector<Outage> ended;
  if (const auto* port = std::get_if<PortEvent>(&event)) {
    if (port->state == PortState::lost && !watch.portLostAt) {
      endUnitSilence(watch, port->at, ended);
      watch.portLostAt = port->at;
    } else if ((port->state == PortState::reopened || port->state == PortState::opened) &&
               watch.portLostAt) {
      ended.push_back(outageFrom(OutageKind::port, *watch.portLostAt, port->at));
      watch.portLostAt.reset();
      watch.portBackAt = port->at;
    }
  } else if (const auto* sent = std::get_if<PacketSent>(&event)) {
    // One event can both begin and end a silence: unanswered since 20 and sent at 23 gives an
    // outage of 3 seconds.
    if (sent->unansweredSince) noteSilence(watch, *sent->unansweredSince);
    endUnitSilence(watch, sent->at, ended);
  } else if (const auto* timedOut = std::get_if<TimedOut>(&event)) {
    noteSilence(watch, timedOut->firstLeadAt);
  }
  return ended;
}

std::vector<Outage> outagesAtEnd(OutageWatch& watch, double at) {
  std::vector<Outage> ended;
  endUnitSilence(watch, at, ended);
  if (watch.portLostAt) {
    ended.push_back(outageFrom(OutageKind::port, *watch.portLostAt, at));
    watch.portLostAt.reset();
  }
  return ended;
}

}  // namespace kl
