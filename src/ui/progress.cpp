/*
 * Keeps the current phase with its counters and renders them as one line of text. The name and
 * start time change under the mutex, while the counters are relaxed atomics. Both line methods go
 * through describe, which reads the counters after releasing the lock, so a line made during a
 * phase change may pair the old name with new counts.
 */
#include "ui/progress.h"

#include <fmt/format.h>

namespace docferry::ui {

Progress::Progress(Clock::time_point started) : started_(started), phaseStarted_(started) {}

void Progress::Phase(std::string_view name, int64_t total, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(mutex_);
  name_.assign(name);
  phaseStarted_ = now;
  total_.store(total, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
}

std::string Progress::Line(Clock::time_point now) const { return describe(now, false); }

std::string Progress::LineWithFailures(Clock::time_point now) const { return describe(now, true); }

std::string Progress::describe(Clock::time_point now, bool withFailures) const {
  std::string name;
  Clock::time_point phaseStarted;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (name_.empty()) return "";
    name = name_;
    phaseStarted = phaseStarted_;
  }
  const int64_t total = total_.load(std::memory_order_relaxed);
  const int64_t done = done_.load(std::memory_order_relaxed);
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto inPhase = duration_cast<milliseconds>(now - phaseStarted);
  const auto elapsed = duration_cast<milliseconds>(now - started_);

  std::string line = name;
  if (total > 0) {
    // The division rounds down, so 263 of 264 shows 99% and 100% needs every item done.
    fmt::format_to(std::back_inserter(line), " {}/{} ({}%)", done, total, done * 100 / total);
  } else if (done > 0) {
    fmt::format_to(std::back_inserter(line), " {} found", done);
  }
  if (withFailures) fmt::format_to(std::back_inserter(line), ", {} failed", failed_.load(std::memory_order_relaxed));
  // The lower limit also keeps the divisor below from being zero. 12 items in 1224 ms give 12000 /
  // 1224, shown as 9.8/s.
  if (done > 0 && inPhase >= milliseconds(200)) {
    double perSecond = static_cast<double>(done) * 1000.0 / static_cast<double>(inPhase.count());
    fmt::format_to(std::back_inserter(line), ", {:.1f}/s", perSecond);
  }
  fmt::format_to(std::back_inserter(line), ", elapsed {}", FormatElapsed(elapsed));
  return line;
}

std::string FormatElapsed(std::chrono::milliseconds elapsed) {
  // A negative span counts as zero. Fractions are cut, not rounded: 1380 ms gives "1.3s", and
  // 125000 ms gives "2m05s".
  const int64_t ms = std::max<int64_t>(elapsed.count(), 0);
  if (ms < 60'000) return fmt::format("{}.{}s", ms / 1000, ms % 1000 / 100);
  const int64_t seconds = ms / 1000;
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
}

}  // namespace docferry::ui
