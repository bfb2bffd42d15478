// The one owner of what the program writes. Every line for standard output or standard error
// goes through a Printer, from any thread; on a smart terminal it also keeps one status line on
// standard error that is overprinted in place and erased before any other line is written, so
// progress never mixes with output and a pipe or a file never receives a control sequence.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ui/progress.h"

namespace docferry::ui {

// What quiet mode (-q) keeps of a piece of standard output.
enum class OutKind {
  Routine,         // progress of the run: dropped in quiet mode
  Essential,       // a failed document, a verdict: always written
  CompileConsole,  // the compile's console block: in quiet mode held until the verdict is known
};

// Which of the two streams is a terminal (of any kind): text from outside is escaped there.
struct TerminalStreams {
  bool Out = false;
  bool Err = false;
  // Both streams end in the same place (2>&1 into one log, or one terminal): text written to
  // both is seen twice there.
  bool Same = false;
  static TerminalStreams Detect();  // isatty of file descriptors 1 and 2, and whether they are one file
};

class Printer {
 public:
  // `smartTerminal`: standard error is a terminal that understands "\r" and erase-to-end-of-line.
  Printer(std::ostream& out, std::ostream& err, bool smartTerminal = false, TerminalStreams terminals = {});
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // True when `fd` is a terminal and TERM is set and not "dumb".
  static bool IsSmartTerminal(int fd);

  bool smart() const { return smart_; }
  TerminalStreams terminals() const { return terminals_; }

  // Quiet mode: standard output carries only Essential text, and the compile console when the
  // compile failed. Standard error is never affected.
  void SetQuiet(bool quiet);

  // The run's credentials: from now on every occurrence in text written to either stream is
  // masked. Only what is shown changes; the data the run works with keeps its bytes.
  void SetSecrets(std::vector<std::string> secrets);

  // Text from a server, a file name or a repository path, ready to stand in a line for standard
  // output / standard error: its control characters escaped when that stream is a terminal,
  // unchanged on a pipe or a file.
  std::string ForOut(std::string_view untrusted) const;
  // Whether ForOut changes anything (standard output is a terminal).
  bool EscapesOut() const { return terminals_.Out; }
  std::string ForErr(std::string_view untrusted) const;
  // Lines for standard error that may hold untrusted text: each line escaped as ForErr does,
  // the line feeds that end them kept.
  std::string ForErrLines(std::string_view lines) const;

  // Text for standard output / standard error, written as given (callers end their lines).
  // Standard output stays buffered until Flush, an Err or a Status (a listing of thousands
  // of lines is one write, not thousands); standard error is written at once.
  void Out(std::string_view text, OutKind kind = OutKind::Routine);
  void Err(std::string_view text);
  void Flush();

  // Ends the compile console block: in quiet mode the held text is written when `failed`, and
  // dropped otherwise. Elsewhere the block has been written already and nothing happens.
  void EndCompileConsole(bool failed);

  // Replaces the status line (smart terminals only; elsewhere nothing happens). The text must
  // be one line; it is cut to the terminal's width by the caller.
  void Status(std::string_view line);
  // Erases the status line, if one is shown.
  void ClearStatus();

  // What the status line shows; stages report their phase and counts here.
  Progress& progress() { return progress_; }

 private:
  void clearStatusLocked();
  void writeOutLocked(std::string_view text);
  std::string maskedLocked(std::string_view text) const;

  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
  const bool smart_;
  const TerminalStreams terminals_;
  bool quiet_ = false;
  std::vector<std::string> secrets_;
  bool statusShown_ = false;
  std::string heldConsole_;  // quiet mode: the compile console until its verdict
  Progress progress_;
};

}  // namespace docferry::ui
