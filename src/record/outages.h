// Outages told from the events: the port from its loss until it reopens, the unit from the first
// lead byte it left without its echo until the next echo. They never overlap: the unit's silence
// ends where the port is lost and does not begin while the port is away.
#pragma once

#include <optional>
#include <vector>

#include "record/link_event.h"

namespace kl {

struct OutageWatch {
  std::optional<double> portLostAt;
  std::optional<double> unitSilentSince;
  // When the port last came back: a lead byte written before then says nothing of the unit.
  std::optional<double> portBackAt;
};

// The outages that `event` ends (at most one of each kind), in the order they began.
std::vector<Outage> outagesEndedBy(OutageWatch& watch, const LinkEvent& event);
// The session ends at `at`: the outages still lasting end with it.
std::vector<Outage> outagesAtEnd(OutageWatch& watch, double at);

}  // namespace kl
