// Progress for logs: where standard error is not a smart terminal (a CI job, a pipe, a file),
// one line at a fixed interval tells what the run is doing, so a long deploy never looks hung
// to a person or to a watchdog that kills silent jobs. On a smart terminal the status line
// does that job, and nothing is written here.
#pragma once

#include <chrono>
#include <optional>

#include "ui/periodic.h"
#include "ui/printer.h"

namespace docferry::ui {

class StatsLines {
 public:
  // `interval` 0 writes nothing and starts no thread.
  StatsLines(Printer& printer, std::chrono::milliseconds interval);

 private:
  std::optional<Periodic> writing_;
};

}  // namespace docferry::ui
