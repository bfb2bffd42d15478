// Progress for logs: where standard error is not a smart terminal (a CI job, a pipe, a file),
// one line at a fixed interval tells what the run is doing, so a long deploy never looks hung
// to a person or to a watchdog that kills silent jobs. On a smart terminal the status line
// does that job, and nothing is written here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ui/printer.h"

namespace docferry::ui {

class StatsLines {
 public:
  // `interval` 0 writes nothing and starts no thread.
  StatsLines(Printer& printer, std::chrono::milliseconds interval);
  ~StatsLines();
  StatsLines(const StatsLines&) = delete;
  StatsLines& operator=(const StatsLines&) = delete;

 private:
  void run(std::stop_token stop);

  Printer& printer_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace docferry::ui
