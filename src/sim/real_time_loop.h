// klsim on the host: the loop that drives the simulator in real time over the pseudo-terminal
// link, reads the control FIFO and writes the trace.
#pragma once

#include "sim/sim_options.h"

namespace kl::sim {

// Runs until SIGINT, SIGTERM or SIGHUP; returns the exit status (1 when the link or the FIFO
// cannot be made).
int runSimulator(const SimOptions& options);

}  // namespace kl::sim
