/*
 * Serialises writes to the two output streams behind one mutex and masks secrets just before the
 * text goes out. The writing methods take the lock and call the helpers ending in Locked, which
 * expect it held because the mutex is not recursive. Escaping is a separate step that callers do
 * first with ForOut, ForErr or ForErrLines, since Out and Err pass control characters through.
 */
#include "ui/printer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "net/secret_mask.h"
#include "util/terminal_text.h"

namespace docferry::ui {

TerminalStreams TerminalStreams::Detect() {
  struct stat out {}, err {};
  // Device and inode together identify a file. When either fstat fails, as on a closed descriptor,
  // the streams count as different.
  const bool same = fstat(1, &out) == 0 && fstat(2, &err) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  return {isatty(1) == 1, isatty(2) == 1, same};
}

Printer::Printer(std::ostream& out, std::ostream& err, bool smartTerminal, TerminalStreams terminals)
    : out_(out), err_(err), smart_(smartTerminal), terminals_(terminals) {}

std::string Printer::ForOut(std::string_view untrusted) const {
  return terminals_.Out ? EscapeControls(untrusted) : std::string(untrusted);
}

std::string Printer::ForErr(std::string_view untrusted) const {
  return terminals_.Err ? EscapeControls(untrusted) : std::string(untrusted);
}

std::string Printer::ForErrLines(std::string_view lines) const {
  if (!terminals_.Err) return std::string(lines);
  std::string shown;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    // For a last line without a line feed, end is npos: substr takes the rest and the loop stops
    // without adding one.
    shown += EscapeControls(lines.substr(0, end));
    if (end == std::string_view::npos) break;
    shown += '\n';
    lines.remove_prefix(end + 1);
  }
  return shown;
}

bool Printer::IsSmartTerminal(int fd) {
  if (isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

void Printer::SetQuiet(bool quiet) {
  std::lock_guard<std::mutex> guard(mutex_);
  quiet_ = quiet;
}

void Printer::SetSecrets(std::vector<std::string> secrets) {
  std::lock_guard<std::mutex> guard(mutex_);
  secrets_ = std::move(secrets);
}

std::string Printer::maskedLocked(std::string_view text) const {
  std::string shown(text);
  net::MaskSecrets(shown, secrets_);
  return shown;
}

void Printer::clearStatusLocked() {
  // Only Status sets this flag, and only on a smart terminal, so the escape sequence below never
  // reaches a pipe or file.
  if (!statusShown_) return;
  err_ << "\r\x1b[K";
  err_.flush();
  statusShown_ = false;
}

void Printer::writeOutLocked(std::string_view text) {
  clearStatusLocked();
  const std::string shown = maskedLocked(text);
  out_.write(shown.data(), static_cast<std::streamsize>(shown.size()));
}

void Printer::Out(std::string_view text, OutKind kind) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (quiet_ && kind == OutKind::Routine) return;
  if (quiet_ && kind == OutKind::CompileConsole) {
    // Held unmasked: EndCompileConsole masks the block as a whole, so a secret split over two
    // calls is still in one piece then.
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
  const std::string shown = maskedLocked(text);
  err_.write(shown.data(), static_cast<std::streamsize>(shown.size()));
  err_.flush();
}

void Printer::Status(std::string_view line) {
  if (!smart_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  out_.flush();
  // The new text goes over the old, then the rest of the row is erased, so a shorter line leaves
  // no tail of a longer one.
  err_ << '\r';
  const std::string shown = maskedLocked(line);
  err_.write(shown.data(), static_cast<std::streamsize>(shown.size()));
  err_ << "\x1b[K";
  err_.flush();
  statusShown_ = true;
}

void Printer::ClearStatus() {
  std::lock_guard<std::mutex> guard(mutex_);
  clearStatusLocked();
}

}  // namespace docferry::ui
