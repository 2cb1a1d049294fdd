// A picture of a run as a self-contained SVG file that a browser opens: the status time of every
// packet over the run, one mark per packet coloured by its outcome, and the delivery over a
// sliding window of ten messages on an axis of its own.
#pragma once

#include <string>
#include <string_view>

#include "record/link_statistics.h"

namespace kl {

// The colour of each outcome, as the marks and the legend use it.
std::string_view outcomeColor(PacketOutcome outcome);

// The whole SVG document; `title` (a few lines, the summary) heads it and is its title.
std::string chartSvg(const LinkStatistics& statistics, std::string_view title);

}  // namespace kl
