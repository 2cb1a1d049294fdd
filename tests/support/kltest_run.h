// The real kltest program run to its end with no terminal: standard input from /dev/null,
// standard output and standard error read back, started as a shell would start it (SIGPIPE and
// SIGXFSZ at their defaults). What it printed is kept outside the directory it runs in, so that a
// test can tell it left that directory alone.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl::test {

// Where kltest's standard output goes: a file that is read back, a full disk, or a pipe whose
// reader has gone.
enum class StandardOutput { file, full, closedPipe };

struct KltestRunOptions {
  StandardOutput output = StandardOutput::file;
  std::optional<rlim_t> fileSizeLimit;  // bytes a file may have, as `ulimit -f` sets it
  // In a session of its own (no controlling terminal) with a terminal type it could draw on.
  bool detached = false;
  std::chrono::seconds timeLimit{60};
};

struct KltestRun {
  std::optional<int> status;  // 128 + N when signal N ended it; empty when it had to be killed
  std::string out;
  std::string err;
};

KltestRun runKltest(const std::filesystem::path& directory,
                    const std::vector<std::string>& arguments,
                    const KltestRunOptions& options = {});

}  // namespace kl::test
