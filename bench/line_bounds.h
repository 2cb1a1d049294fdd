// The lower bounds of a message's exchange with the local unit: the bytes on the line at 10 bits
// a byte, and the reply reader's settle on the PC tick clock. The message latency and the range
// test's cycle are both measured against them.
#pragma once

#include <vector>

namespace bench {

// Packet text lengths (STX and ETX included) of a message of `length` characters.
std::vector<int> packetLengths(int length);

// The end of the reader's gathering of a reply whose bytes arrive at `arrivals`: it reads at the
// first arrival, then after every settle that ends on the next tick, until a settle brings
// nothing new.
double gatheringEnds(const std::vector<double>& arrivals);

struct Bound {
  double nominal;  // line time plus one whole tick of settle per reply
  double exact;    // line time plus the settle as the tick clock makes it for this start time
};

// The bounds for a message of `packets` whose lead byte leaves at `enterAt`.
Bound lowerBound(double enterAt, const std::vector<int>& packets, double byteSeconds, bool perByte);

}  // namespace bench
