// The libraries kltest maps: code that runs once or on request must not bring a library into the
// terminal's memory for the whole session. A check: the run fails when it does.
#include "bench.h"

namespace bench {

namespace {

// The libraries the terminal needs: the C library, the dynamic loader and the terminal library;
// and the maths library, 8 to 72 KiB of USS (less the more programs share its pages): not worth
// bending code around.
const char* const kTerminalLibraries[] = {"libc.so", "ld-linux", "libncursesw.so", "libtinfo.so",
                                          "libm.so"};
// The C++ runtime's own, when it is linked as a shared library.
const char* const kSharedCxxRuntime[] = {"libstdc++.so", "libgcc_s.so"};

template <size_t N>
bool namedIn(const std::string& library, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names),
                     [&](const char* name) { return library.rfind(name, 0) == 0; });
}

}  // namespace

std::vector<std::string> unexpectedLibraries(const std::vector<std::string>& mapped) {
  const bool sharedRuntime = std::any_of(mapped.begin(), mapped.end(), [](const std::string& l) {
    return l.rfind("libstdc++.so", 0) == 0;
  });
  std::vector<std::string> extra;
  for (const std::string& library : mapped) {
    if (namedIn(library, kTerminalLibraries)) continue;
    if (sharedRuntime && namedIn(library, kSharedCxxRuntime)) continue;
    extra.push_back(library);
  }
  return extra;
}

void Bench::checkLibraries() {
  const char* const what = "Libraries kltest maps (a check)";
  const char* const goal =
      "the C library, ncurses, tinfo and the maths library; libstdc++ and libgcc_s only when the "
      "C++ runtime is a shared library";
  if (kltestLibraries.empty()) {
    report.target(what, goal, "–", -1);
    return;
  }
  const std::vector<std::string> extra = unexpectedLibraries(kltestLibraries);
  report.target(what, goal, extra.empty() ? joined(kltestLibraries) : "also " + joined(extra),
                extra.empty());
  if (!extra.empty()) {
    failedChecks.push_back("kltest maps " + joined(extra) +
                           " beyond the libraries the terminal needs");
  }
}

}  // namespace bench
