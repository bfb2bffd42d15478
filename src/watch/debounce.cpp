/*
 * Each change pushes the quiet deadline on, while the first one fixes the latest moment the burst
 * can end.
 */
#include "watch/debounce.h"

#include <algorithm>

namespace docferry::watch {

void Debounce::Changed(Clock::time_point now) {
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<Debounce::Clock::time_point> Debounce::Due() const {
  if (!first_) return std::nullopt;
  return std::min(last_ + quiet_, *first_ + longest_);
}

}  // namespace docferry::watch
