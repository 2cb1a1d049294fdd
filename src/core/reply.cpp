// Not built yet: the entry does nothing until its operations land.
#include "core/reply.h"

#include "core/main_loop.h"

namespace kl {

void readReply(TerminalState& ts) {
  ts.key.clear();
}

void decodeStatusReply(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl
