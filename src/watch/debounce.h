// When a burst of changes is over: an editor's save is several events (a temporary file, a
// rename, a close), and a "save all" touches many files, so changes are collected until the
// tree has been quiet for a moment, but never longer than a bound after the first one, so a
// steady stream of saves still syncs.
#pragma once

#include <chrono>
#include <optional>

namespace docferry::watch {

class Debounce {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debounce(std::chrono::milliseconds quiet = std::chrono::milliseconds(200),
                    std::chrono::milliseconds longest = std::chrono::milliseconds(1000))
      : quiet_(quiet), longest_(longest) {}

  void Changed(Clock::time_point now);
  // When the collection ends: `quiet` after the last change, or `longest` after the first,
  // whichever comes first. Nothing while no change is collected.
  std::optional<Clock::time_point> Due() const;
  bool IsDue(Clock::time_point now) const { return Due() && now >= *Due(); }
  void Reset() { first_.reset(); }

 private:
  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds longest_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
};

}  // namespace docferry::watch
