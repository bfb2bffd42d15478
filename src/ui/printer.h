// The one owner of what the program writes. Every line for standard output or standard error
// goes through a Printer, from any thread; on a smart terminal it also keeps one status line on
// standard error that is overprinted in place and erased before any other line is written, so
// progress never mixes with output and a pipe or a file never receives a control sequence.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace docferry::ui {

class Printer {
 public:
  // `smartTerminal`: standard error is a terminal that understands "\r" and erase-to-end-of-line.
  Printer(std::ostream& out, std::ostream& err, bool smartTerminal = false);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // True when `fd` is a terminal and TERM is set and not "dumb".
  static bool IsSmartTerminal(int fd);

  bool smart() const { return smart_; }

  // Text for standard output / standard error, written as given (callers end their lines).
  // Standard output stays buffered until Flush, an Err or a Status (a listing of thousands
  // of lines is one write, not thousands); standard error is written at once.
  void Out(std::string_view text);
  void Err(std::string_view text);
  void Flush();

  // Replaces the status line (smart terminals only; elsewhere nothing happens). The text must
  // be one line; it is cut to the terminal's width by the caller.
  void Status(std::string_view line);
  // Erases the status line, if one is shown.
  void ClearStatus();

 private:
  void clearStatusLocked();

  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
  const bool smart_;
  bool statusShown_ = false;
};

}  // namespace docferry::ui
