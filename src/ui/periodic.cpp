/*
 * Runs the tick on a thread that sleeps between calls; Stop wakes it from that sleep and joins it.
 */
#include "ui/periodic.h"

namespace docferry::ui {

Periodic::Periodic(std::chrono::milliseconds interval, std::function<void()> tick)
    : interval_(interval), tick_(std::move(tick)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait_for(lock, stop, interval_, [] { return false; });  // a stop request ends the wait
      if (stop.stop_requested()) return;
      tick_();
    }
  });
}

void Periodic::Stop() {
  // A repeated Stop, such as the destructor's, finds the thread already joined.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace docferry::ui
