// Not built yet: the entry does nothing until its operations land.
#include "link/sending.h"

#include "core/main_loop.h"

namespace kl {

void sendNextPacket(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl
