#include "net/rate_gate.h"

#include "util/cancel.h"

namespace docferry::net {

void RateGate::CloseUntil(const std::string& server, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  Clock::time_point& slot = closedUntil_[server];
  if (until > slot) slot = until;
}

RateGate::Clock::time_point RateGate::openAt(const std::string& server) const {
  std::lock_guard lock(mutex_);
  auto found = closedUntil_.find(server);
  return found == closedUntil_.end() ? Clock::time_point{} : found->second;
}

bool RateGate::WaitUntilOpen(const std::string& server) const {
  // Looked at again after each sleep: another request may have been told to wait longer.
  for (Clock::time_point until = openAt(server); Clock::now() < until; until = openAt(server)) {
    if (!SleepUnlessCancelled(until - Clock::now())) return false;
  }
  return true;
}

}  // namespace docferry::net
