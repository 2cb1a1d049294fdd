// klsim on the host: the pseudo-terminal, the link to it, the control FIFO, the signals and the
// poll loop that drives the simulator in real time. The only file of klsim that calls the system.
#pragma once

#include "sim/sim_options.h"

namespace kl::sim {

// Runs until SIGINT, SIGTERM or SIGHUP; returns the exit status (1 when the link or the FIFO
// cannot be made).
int runSimulator(const SimOptions& options);

}  // namespace kl::sim
