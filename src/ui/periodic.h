// Calls a function at a fixed interval on a thread of its own, the first call one interval in
// (so a run that is over at once shows nothing), until stopped. What the status line and the
// progress lines for logs share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace docferry::ui {

class Periodic {
 public:
  Periodic(std::chrono::milliseconds interval, std::function<void()> tick);
  ~Periodic() { Stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Ends the calls at once (a call in progress finishes first); nothing is called afterwards.
  void Stop();

 private:
  const std::chrono::milliseconds interval_;
  const std::function<void()> tick_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace docferry::ui
