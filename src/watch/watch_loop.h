// Watch mode: a first sync as an incremental run, then one cycle for every burst of changes
// in the folder, until Ctrl-C or SIGTERM. A failed cycle never ends the watch: its documents
// stay pending and are tried again with the next change or after a few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "pipeline/pipeline.h"

namespace docferry::watch {

struct WatchTiming {
  std::chrono::milliseconds Quiet{200};     // a burst is over when the tree was quiet this long
  std::chrono::milliseconds Longest{1000};  // ... or this long after its first change
  std::chrono::milliseconds Retry{5000};    // failed documents are tried again after this
};

struct WatchTotals {
  int64_t Cycles = 0;  // the first sync included
  int64_t Uploads = 0;
  int64_t Failures = 0;  // cycles that failed or were stopped by the checks before upload
};

struct WatchSession {
  // Every document outcome of the session, cycle after cycle, and the last compile.
  std::unique_ptr<pipeline::PipelineResult> Result;
  std::optional<docferry::Error> Error;  // what ended the watch, when it was not a signal
  bool Cancelled = false;
  WatchTotals Totals;
  int ExitStatus = 0;  // 130 / 143 after a signal, 1 after an error
};

// `run.Config.Directory` is the folder; the configuration should ask for SkipUnchanged.
WatchSession RunWatch(const pipeline::Pipeline& run, ui::Printer& printer, WatchTiming timing = {});

}  // namespace docferry::watch
