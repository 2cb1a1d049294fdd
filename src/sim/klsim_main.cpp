// klsim: a simulated Kestrel Link unit and radio network for kltest.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/real_time_loop.h"
#include "sim/sim_options.h"

// Help and version texts go to stdout with status 0, while a bad command line is explained on
// stderr and ends with 2, so a calling script can tell it from the 1 that runSimulator returns for
// a failed start.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  kl::sim::SimOptions options;
  std::string error;
  switch (kl::sim::parseSimOptions(args, options, error)) {
    case kl::sim::ParseOutcome::Help:
      std::fputs(kl::sim::usageText().c_str(), stdout);
      return 0;
    case kl::sim::ParseOutcome::Version:
      std::fputs(kl::sim::versionText().c_str(), stdout);
      return 0;
    case kl::sim::ParseOutcome::Error:
      std::fprintf(stderr, "klsim: %s\nTry 'klsim --help'.\n", error.c_str());
      return 2;
    case kl::sim::ParseOutcome::Run:
      break;
  }
  return kl::sim::runSimulator(options);
}
