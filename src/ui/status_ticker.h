// Draws the run's progress on the status line about ten times a second while it lives, on a
// smart terminal only: elsewhere it starts no thread and writes nothing.
#pragma once

#include <chrono>
#include <optional>

#include "ui/periodic.h"
#include "ui/printer.h"

namespace docferry::ui {

class StatusTicker {
 public:
  explicit StatusTicker(Printer& printer, std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  // Stops the drawing and erases the status line, so whatever comes next starts on a clean line.
  ~StatusTicker();
  StatusTicker(const StatusTicker&) = delete;
  StatusTicker& operator=(const StatusTicker&) = delete;

 private:
  void draw();

  Printer& printer_;
  std::optional<Periodic> drawing_;  // last: started once everything above exists
};

// The width of the terminal on `fd` in columns, or 80 when it cannot be told.
int TerminalWidth(int fd);

}  // namespace docferry::ui
