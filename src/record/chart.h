// A picture of a run as a self-contained SVG file that a browser opens: the status time of every
// packet over the run, one mark per packet coloured by its outcome, and the delivery over a
// sliding window of ten messages on an axis of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "record/link_statistics.h"

namespace kl {

// The colour of each outcome, as the marks and the legend use it.
std::string_view outcomeColor(PacketOutcome outcome);

// The whole SVG document; `title` (a few lines, the summary) heads it and is its title.
std::string chartSvg(const LinkStatistics& statistics, std::string_view title);

// For the other SVG and XML writers: `text` with XML's special characters as entities; a number
// to 0.1 without a trailing ".0"; the lines of a text.
std::string xmlEscaped(std::string_view text);
std::string shortNumber(double value);
std::vector<std::string> textLines(std::string_view text);

}  // namespace kl
