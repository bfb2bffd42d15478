// A rate limit slows the whole run, not just the request that was told to wait: once a server
// asks for a pause, no new request to it starts until the pause is over. Otherwise each of the
// workers would run into the limit in turn.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace docferry::net {

class RateGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps `server` closed until `until` (a later pause already asked for stays in force).
  void CloseUntil(const std::string& server, Clock::time_point until);

  // Waits while `server` is closed. False when a cancel cut the wait short.
  bool WaitUntilOpen(const std::string& server) const;

 private:
  Clock::time_point openAt(const std::string& server) const;

  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point> closedUntil_;
};

}  // namespace docferry::net
