// Not built yet: the entry does nothing until its operations land.
#include "link/packetize.h"

#include "core/main_loop.h"

namespace kl {

void packetizeMessage(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl
