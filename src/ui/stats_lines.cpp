#include "ui/stats_lines.h"

namespace docferry::ui {

StatsLines::StatsLines(Printer& printer, std::chrono::milliseconds interval) : printer_(printer), interval_(interval) {
  if (!printer_.smart() && interval_.count() > 0) thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

StatsLines::~StatsLines() {
  if (!thread_.joinable()) return;
  thread_.request_stop();  // wakes the wait below at once
  thread_.join();
}

void StatsLines::run(std::stop_token stop) {
  // The first line comes after one interval: a run that ends sooner says nothing extra.
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait_for(lock, stop, interval_, [] { return false; });  // a stop request ends the wait
    if (stop.stop_requested()) return;
    std::string line = printer_.progress().LineWithFailures();
    if (!line.empty()) printer_.Err("📈 " + line + "\n");
  }
}

}  // namespace docferry::ui
