// Progress for logs: where standard error is not a smart terminal (a CI job, a pipe, a file),
// one line at a fixed interval tells what the run is doing, so a long deploy never looks hung
// to a person or to a watchdog that kills silent jobs. A run that wrote at least one such line
// ends with one more, so the log keeps the final counts. On a smart terminal the status line
// does that job, and nothing is written here.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "ui/periodic.h"
#include "ui/printer.h"

namespace docferry::ui {

class StatsLines {
 public:
  // `interval` 0 writes nothing and starts no thread.
  StatsLines(Printer& printer, std::chrono::milliseconds interval);
  // Stops the lines; writes the closing one when any line was written.
  ~StatsLines();
  StatsLines(const StatsLines&) = delete;
  StatsLines& operator=(const StatsLines&) = delete;

 private:
  Printer& printer_;
  std::atomic<bool> wroteAny_{false};
  std::optional<Periodic> writing_;
};

}  // namespace docferry::ui
