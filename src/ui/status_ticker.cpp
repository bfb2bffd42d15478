#include "ui/status_ticker.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace docferry::ui {

StatusTicker::StatusTicker(Printer& printer, std::chrono::milliseconds interval) : printer_(printer) {
  if (printer_.smart()) drawing_.emplace(interval, [this] { draw(); });
}

StatusTicker::~StatusTicker() {
  if (!drawing_) return;
  drawing_->Stop();
  printer_.ClearStatus();
}

void StatusTicker::draw() {
  std::string line = printer_.progress().Line();
  if (line.empty()) return;
  // One column short of the edge: a line that fills the last column wraps on some terminals.
  const size_t width = static_cast<size_t>(std::max(TerminalWidth(STDERR_FILENO) - 1, 1));
  if (line.size() > width) line.resize(width);
  printer_.Status(line);
}

int TerminalWidth(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace docferry::ui
