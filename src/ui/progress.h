// What the run is doing right now, for the status line: a phase ("scanning", "downloading",
// "checking", "uploading", "compiling"), how many of its items are done out of how many, and
// how long the run has taken. Stages bump it from any thread; a StatusTicker draws it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace docferry::ui {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // The run's clock starts here.
  explicit Progress(Clock::time_point started = Clock::now());
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a phase with nothing done yet. `total` 0: the number of items is not known ahead
  // (scanning counts what it finds) or the phase has none to count (compiling).
  void Phase(std::string_view name, int64_t total = 0, Clock::time_point now = Clock::now());
  // `count` more items of the current phase are done. Lock-free: upload workers call it.
  void Advance(int64_t count = 1) { done_.fetch_add(count, std::memory_order_relaxed); }
  // One more document of the run failed; counted across phases, for the progress lines.
  void Failed() { failed_.fetch_add(1, std::memory_order_relaxed); }

  // The status line at `now`, plain ASCII so it can be cut at any byte:
  //   "uploading 12/264 (4%), 9.8/s, elapsed 1.3s"    a phase with a total
  //   "scanning 1520 found, 3040/s, elapsed 0.5s"     items counted, total unknown
  //   "compiling, elapsed 4.2s"                       nothing counted
  // Empty before the first phase. The rate appears once the phase has run a fifth of a second.
  std::string Line(Clock::time_point now = Clock::now()) const;
  // The same facts with the failures so far, for a line in a log: "uploading 12/264 (4%),
  // 2 failed, 9.8/s, elapsed 1.3s".
  std::string LineWithFailures(Clock::time_point now = Clock::now()) const;

  Clock::time_point started() const { return started_; }

 private:
  const Clock::time_point started_;
  mutable std::mutex mutex_;  // guards name_ and phaseStarted_
  std::string name_;
  Clock::time_point phaseStarted_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> failed_{0};

  std::string describe(Clock::time_point now, bool withFailures) const;
};

// "0.4s", "12.0s", "2m05s", "1h02m": short enough for a status line, precise where it matters.
std::string FormatElapsed(std::chrono::milliseconds elapsed);

}  // namespace docferry::ui
