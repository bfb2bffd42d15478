#include "ui/status_ticker.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace docferry::ui {

StatusTicker::StatusTicker(Printer& printer, std::chrono::milliseconds interval)
    : printer_(printer), interval_(interval) {
  if (printer_.smart()) thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

StatusTicker::~StatusTicker() {
  if (!thread_.joinable()) return;
  thread_.request_stop();  // wakes the wait below at once
  thread_.join();
  printer_.ClearStatus();
}

void StatusTicker::run(std::stop_token stop) {
  // The first picture comes after one interval, so a run that is over at once never flickers.
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait_for(lock, stop, interval_, [] { return false; });  // a stop request ends the wait
    if (stop.stop_requested()) return;
    std::string line = printer_.progress().Line();
    if (line.empty()) continue;
    // One column short of the edge: a line that fills the last column wraps on some terminals.
    const size_t width = static_cast<size_t>(std::max(TerminalWidth(STDERR_FILENO) - 1, 1));
    if (line.size() > width) line.resize(width);
    printer_.Status(line);
  }
}

int TerminalWidth(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace docferry::ui
