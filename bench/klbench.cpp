// klbench: kltest's performance benchmarks, side by side with tio and picocom. It runs every
// program on a pseudo-terminal of its own, plays the local unit on a second one (with the line
// timing of a real serial line), and reads the figures from /proc and from the bytes that cross
// the terminals. It measures only: the report says where a target is met, and nothing fails.
// This file holds the command line and the order of the parts; each part is a measure_*.cpp.
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "cli/option_table.h"

using namespace bench;

namespace {

// Builds the option table over `o`: each `.field` is the address of a member of that very object,
// so reading the options writes straight into it. The table must therefore not be used after `o`
// is gone. `--quick` has no field because it sets four values at once; parseOptions handles it in
// its callback. A new part needs its word in both `.words` and the help text of `only`, and a call
// in run().
std::vector<kl::OptionSpec> optionTable(Options& o) {
  using kl::OptionUnit;
  return {
      {.name = "kltest",
       .unit = OptionUnit::Text,
       .field = &o.kltest,
       .valueName = "PATH",
       .help = "the terminal to measure (default build/kltest)"},
      {.name = "tio",
       .unit = OptionUnit::Text,
       .field = &o.tio,
       .valueName = "PATH",
       .help = "tio to compare with (default: tio on PATH; \"none\" to leave it out)"},
      {.name = "picocom",
       .unit = OptionUnit::Text,
       .field = &o.picocom,
       .valueName = "PATH",
       .help = "picocom to compare with (default: picocom on PATH; \"none\")"},
      {.name = "idle",
       .unit = OptionUnit::Seconds,
       .field = &o.idleSeconds,
       .least = 1,
       .valueName = "SECONDS",
       .help = "idle span (default 60)"},
      {.name = "soak",
       .unit = OptionUnit::Seconds,
       .field = &o.soakSeconds,
       .least = 1,
       .valueName = "SECONDS",
       .help = "soak with traffic (default 600)"},
      {.name = "samples",
       .unit = OptionUnit::Count,
       .field = &o.samples,
       .least = 1,
       .most = 100000,
       .valueName = "N",
       .help = "messages per size and baud rate (default 10)"},
      {.name = "keys",
       .unit = OptionUnit::Count,
       .field = &o.keySamples,
       .least = 10,
       .most = 100000,
       .valueName = "N",
       .help = "keys typed under load, per load (default 400)"},
      {.name = "quick",
       .unit = OptionUnit::Given,
       .help = "--idle 10 --soak 60 --samples 4 --keys 120"},
      {.name = "only",
       .unit = OptionUnit::List,
       .field = &o.only,
       .words = "idle|waits|latency|range|keys|output|burst|soak|logs|gps",
       .valueName = "LIST",
       .help = "comma-separated parts: idle,waits,latency,range,keys,output,burst,soak,logs,gps"},
      {.name = "report",
       .unit = OptionUnit::Text,
       .field = &o.reportPath,
       .valueName = "FILE",
       .help = "also write the report there (it always goes to standard output)"},
      {.name = "label",
       .unit = OptionUnit::Text,
       .field = &o.label,
       .valueName = "TEXT",
       .help = "which build of kltest this is, for the report"},
      {.name = "keep",
       .unit = OptionUnit::Switch,
       .field = &o.keepScratch,
       .help = "keep the scratch working folders"},
      {.name = "bauds",
       .unit = OptionUnit::List,
       .field = &o.bauds,
       .words = "4800|9600|19200",
       .valueName = "LIST",
       .help = "baud rates of the latency part (default 4800,9600,19200)"},
      {.name = "trace",
       .unit = OptionUnit::Text,
       .field = &o.tracePath,
       .valueName = "FILE",
       .help = "write every chunk on every simulated line there, with its time"},
      {.name = "help", .shortName = 'h', .unit = OptionUnit::Help, .help = "show this help"},
  };
}

std::string usage() {
  // The table cannot be built without an Options to point into; this one exists for the help text
  // and is dropped, so printing the usage leaves the real settings alone.
  Options scratch;
  return "Usage: klbench [OPTION]...\n"
         "kltest's benchmarks, side by side with tio and picocom.\n\n" +
         kl::optionsUsage(optionTable(scratch));
}

// -1: go on; otherwise the exit status.
int parseOptions(int argc, char** argv, Options& o) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // `--quick` is the table's one `Given` entry, so the callback need not look at which option it
  // was handed. A second `Given` option would have to be told apart here. The four values must
  // match the help text of `quick`.
  const auto readGiven = [&o](const kl::OptionSpec&, std::string_view, std::string&) {
    // --quick, the one option read here.
    o.idleSeconds = 10;
    o.soakSeconds = 60;
    o.samples = 4;
    o.keySamples = 120;
    return true;
  };
  std::string error;
  // The table points into `o`, so when this returns `Run` the fields already hold the values from
  // the command line. Help goes to standard output with status 0, a bad command line to standard
  // error with status 2.
  switch (kl::readOptions(args, optionTable(o), readGiven, error)) {
    case kl::OptionsOutcome::Help:
    case kl::OptionsOutcome::Version:  // klbench has no version of its own
      std::cout << usage();
      return 0;
    case kl::OptionsOutcome::Error:
      std::cerr << "klbench: " << error << "\nTry 'klbench --help'.\n";
      return 2;
    case kl::OptionsOutcome::Run:
      break;
  }
  // Opened before any part runs, so a path that cannot be written ends the program at once and not
  // after minutes of measuring. Help and bad options have returned by now, so neither truncates an
  // existing trace. The stream stays open for the whole run; main closes it.
  if (!o.tracePath.empty()) {
    o.trace = std::fopen(o.tracePath.c_str(), "w");
    if (o.trace == nullptr) {
      std::cerr << "klbench: cannot write the trace to " << o.tracePath << ": "
                << std::strerror(errno) << "\n";
      return 1;
    }
  }
  // The programs start in scratch folders: a relative path must not depend on that.
  if (char* full = realpath(o.kltest.c_str(), nullptr)) {
    // realpath with a null buffer allocates the result with malloc, hence the free once it is
    // copied. When the path does not resolve, the text is kept as given and run() reports it.
    o.kltest = full;
    std::free(full);
  }
  // The order matters: an empty path means "look on PATH" up to here and "leave it out"
  // afterwards. If "none" were cleared first, the search would fill the program in again.
  if (o.tio.empty()) o.tio = findProgram("tio");
  if (o.picocom.empty()) o.picocom = findProgram("picocom");
  if (o.tio == "none") o.tio.clear();
  if (o.picocom == "none") o.picocom.clear();
  return -1;
}

}  // namespace

// Runs the chosen parts one after the other, in this fixed order whatever order `--only` lists
// them in. checkLibraries() runs whichever parts were chosen.
void bench::Bench::run() {
  // Checked once before any part starts, so a missing or non-executable kltest gives one clear
  // message in place of a failure in each part. The exception ends up in main, which prints it and
  // returns 1.
  if (access(options.kltest.c_str(), X_OK) != 0) {
    throw std::runtime_error("no program at " + options.kltest + " (build it first)");
  }
  if (options.wants("idle")) idle();
  if (options.wants("waits")) waits();
  if (options.wants("latency")) latency();
  if (options.wants("range")) rangeTest();
  if (options.wants("keys")) keysUnderLoad();
  if (options.wants("output")) output();
  if (options.wants("burst")) burst();
  if (options.wants("soak")) soak();
  if (options.wants("logs")) logs();
  if (options.wants("gps")) gps();
  checkLibraries();
  // Done after the last part, as `scratch` gathers folders across the parts; `--keep` leaves them
  // for inspection.
  if (!options.keepScratch) {
    for (const std::string& d : scratch) removeTree(d);
  }
}

// The exit status is 0 after help or a run with no failed check, 1 when something could not be run
// or written, 2 for a bad command line and 3 when the run finished but left entries in
// `failedChecks`.
int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a pipe or socket whose reader has gone returns an error to
  // the caller and does not kill the benchmark halfway.
  signal(SIGPIPE, SIG_IGN);
  Bench bench;
  try {
    const int status = parseOptions(argc, argv, bench.options);
    if (status >= 0) return status;
    bench.run();
  } catch (const std::exception& e) {
    std::cerr << "klbench: " << e.what() << "\n";
    return 1;
  }
  const std::string report = bench.render();
  // Printed before the file is tried, so a report path that cannot be written does not lose the
  // figures.
  std::cout << report;
  if (!bench.options.reportPath.empty()) {
    std::ofstream file(bench.options.reportPath);
    file << report;
    // Closed by hand before the test: buffered text may reach the disk only now, and a full disk
    // would show up as a failed close.
    file.close();
    if (!file) {
      std::cerr << "klbench: cannot write the report to " << bench.options.reportPath << "\n";
      return 1;
    }
  }
  // fclose writes out what is still buffered, so its result tells whether the end of the trace was
  // stored.
  if (bench.options.trace != nullptr && std::fclose(bench.options.trace) != 0) {
    std::cerr << "klbench: the trace " << bench.options.tracePath << " is incomplete\n";
    return 1;
  }
  for (const std::string& failed : bench.failedChecks) {
    std::cerr << "klbench: check failed: " << failed << "\n";
  }
  return bench.failedChecks.empty() ? 0 : 3;
}
