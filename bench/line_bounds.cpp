/*
 * Works out the shortest time a message's exchange can take, for the measured times to be divided
 * by. packetLengths() splits the message, and lowerBound() walks the packets in order, each
 * starting where gatheringEnds() says the reply before it was read. That chain makes the exact
 * bound depend on the start time; the nominal one does not.
 */
#include "line_bounds.h"

#include "harness.h"

namespace bench {

std::vector<int> packetLengths(int length) {
  if (length <= 30) return {length + 2};
  std::vector<int> out{32};
  // The first packet carries STX and 31 characters, the last one ETX: 78 leaves 47, giving 32, 32
  // and 16. With 31 characters nothing is left and ETX travels alone, as {32, 1}.
  int rest = length - 31;
  while (rest >= 32) {
    out.push_back(32);
    rest -= 32;
  }
  out.push_back(rest + 1);
  return out;
}

double gatheringEnds(const std::vector<double>& arrivals) {
  double read = arrivals.front();
  for (;;) {
    // `arrivals` must not be empty. `read` moves forward on each further round, so the loop ends
    // once no arrival lies beyond it and within the settle.
    const double settleEnds = nextTickAfter(read);
    bool more = false;
    for (double a : arrivals) more = more || (a > read && a <= settleEnds);
    if (!more) return settleEnds;
    read = settleEnds;
  }
}

Bound lowerBound(double enterAt, const std::vector<int>& packets, double byteSeconds,
                 bool perByte) {
  Bound b{0, 0};
  double t = enterAt;
  for (int length : packets) {
    const double line = byteSeconds * (1 + 1 + 2 + length + 3);
    b.nominal += line + kTickSeconds;
    t += line;
    std::vector<double> arrivals;
    if (perByte) {
      arrivals = {t - 2 * byteSeconds, t - byteSeconds, t};
    } else {
      arrivals = {t};
    }
    t = gatheringEnds(arrivals);
  }
  b.exact = t - enterAt;
  return b;
}

}  // namespace bench
