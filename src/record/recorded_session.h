// The interactive terminal with its records: the log opened before the screen starts, every link
// event counted and logged, and once the terminal is restored the summary on standard output and
// any failure of the log on standard error.
#pragma once

#include "record/session_record.h"

namespace kl {

// Runs the whole interactive session on the host; returns the exit status (2 when the log cannot
// be opened, 128 + N after signal N).
int runInteractiveSession(const RecordOptions& options);

}  // namespace kl
