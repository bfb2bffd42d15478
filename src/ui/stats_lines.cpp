#include "ui/stats_lines.h"

namespace docferry::ui {
namespace {

// Empty before the run has started its first phase.
bool writeLine(Printer& printer) {
  std::string line = printer.progress().LineWithFailures();
  if (line.empty()) return false;
  printer.Err("📈 " + line + "\n");
  return true;
}

}  // namespace

StatsLines::StatsLines(Printer& printer, std::chrono::milliseconds interval) : printer_(printer) {
  if (printer.smart() || interval.count() <= 0) return;
  writing_.emplace(interval, [this] {
    if (writeLine(printer_)) wroteAny_.store(true);
  });
}

StatsLines::~StatsLines() {
  writing_.reset();  // no line of the thread can come after the closing one
  if (wroteAny_.load()) writeLine(printer_);
}

}  // namespace docferry::ui
