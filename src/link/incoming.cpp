// Not built yet: the entry does nothing until its operations land.
#include "link/incoming.h"

#include "core/main_loop.h"

namespace kl {

void handleIncomingPacket(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl
