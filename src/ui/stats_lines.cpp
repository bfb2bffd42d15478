#include "ui/stats_lines.h"

namespace docferry::ui {

StatsLines::StatsLines(Printer& printer, std::chrono::milliseconds interval) {
  if (printer.smart() || interval.count() <= 0) return;
  writing_.emplace(interval, [&printer] {
    std::string line = printer.progress().LineWithFailures();
    if (!line.empty()) printer.Err("📈 " + line + "\n");
  });
}

}  // namespace docferry::ui
