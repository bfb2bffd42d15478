#include "ui/printer.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace docferry::ui {

Printer::Printer(std::ostream& out, std::ostream& err, bool smartTerminal)
    : out_(out), err_(err), smart_(smartTerminal) {}

bool Printer::IsSmartTerminal(int fd) {
  if (isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

void Printer::SetQuiet(bool quiet) {
  std::lock_guard<std::mutex> guard(mutex_);
  quiet_ = quiet;
}

void Printer::clearStatusLocked() {
  if (!statusShown_) return;
  err_ << "\r\x1b[K";
  err_.flush();
  statusShown_ = false;
}

void Printer::writeOutLocked(std::string_view text) {
  clearStatusLocked();
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Printer::Out(std::string_view text, OutKind kind) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (quiet_ && kind == OutKind::Routine) return;
  if (quiet_ && kind == OutKind::CompileConsole) {
    heldConsole_.append(text);
    return;
  }
  writeOutLocked(text);
}

void Printer::EndCompileConsole(bool failed) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (failed && !heldConsole_.empty()) writeOutLocked(heldConsole_);
  heldConsole_.clear();
}

void Printer::Flush() {
  std::lock_guard<std::mutex> guard(mutex_);
  out_.flush();
}

void Printer::Err(std::string_view text) {
  std::lock_guard<std::mutex> guard(mutex_);
  clearStatusLocked();
  // Standard output first: what was printed there before this message must stand above it.
  out_.flush();
  err_.write(text.data(), static_cast<std::streamsize>(text.size()));
  err_.flush();
}

void Printer::Status(std::string_view line) {
  if (!smart_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  out_.flush();
  err_ << '\r';
  err_.write(line.data(), static_cast<std::streamsize>(line.size()));
  err_ << "\x1b[K";
  err_.flush();
  statusShown_ = true;
}

void Printer::ClearStatus() {
  std::lock_guard<std::mutex> guard(mutex_);
  clearStatusLocked();
}

}  // namespace docferry::ui
