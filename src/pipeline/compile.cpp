/*
 * Runs one compile on the server and turns its answer into printed output and a CompileOutcome.
 * CompileAndReport starts the work and hands FollowWork a callback that polls it; each poll feeds
 * the ConsoleBlock, and the finished one leaves its status for judge. When the server has no work
 * queue, compileInOneRequest sends a single request and passes its answer through the same block
 * and judge. On every path the block is closed before the verdict is printed, so the footer stands
 * above it.
 */
#include "pipeline/compile.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>

#include "atelier/work_queue.h"
#include "cli/duration.h"
#include "net/answer_limits.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string_view kConsoleHeader = "📋 --- IRIS Compilation Output ---\n";
const std::string_view kConsoleFooter = "-----------------------------------\n";

// Walks the line one white-space character at a time and gives up at the first byte that starts
// anything else. An empty line counts as blank.
bool isBlank(std::string_view line) {
  // Blanks, tabs, line ends and the other Unicode white space (as UTF-8) do not count as text.
  static const std::string_view kSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                             "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                             "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                             "\u3000"};
  size_t pos = 0;
  while (pos < line.size()) {
    char c = line[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++pos;
      continue;
    }
    bool matched = false;
    for (std::string_view space : kSpaces) {
      if (line.substr(pos).starts_with(space)) {
        pos += space.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// What a compile answer's status says went wrong, or nothing when it lists no errors.
std::optional<std::string> reportedCompileErrors(const atelier::StatusRep& status) {
  // The error list alone decides: a summary without errors is no failure. Three errors with an
  // empty summary read "3 error(s)".
  if (status.Errors.empty()) return std::nullopt;
  if (!status.Summary.empty()) return net::CutForDisplay(status.Summary);
  return fmt::format("{} error(s)", status.Errors.size());
}

// The console block as it grows: the header before the first line, the non-blank lines as
// they come, and the closing line once the answer is complete (or given up on).
class ConsoleBlock {
 public:
  ConsoleBlock(ui::Printer& printer, std::vector<std::string>& console) : printer_(printer), console_(console) {}

  // Opens the block even when no lines came, so a compile with a silent console still shows header
  // and footer.
  void Add(std::vector<std::string> lines) {
    Open();
    for (std::string& line : lines) {
      // Blank lines are left out of the printout only; console_ keeps them. The print has to come
      // before the move below, which empties the line.
      if (!isBlank(line)) printer_.Out(fmt::format("   {}\n", printer_.ForOut(line)), ui::OutKind::CompileConsole);
      console_.push_back(std::move(line));
    }
    printer_.Flush();
  }
  void Open() {
    if (!open_) printer_.Out(kConsoleHeader, ui::OutKind::CompileConsole);
    open_ = true;
  }
  // Prints no footer when no header went out, as when the first poll already fails.
  void Close() {
    if (open_) printer_.Out(kConsoleFooter, ui::OutKind::CompileConsole);
    open_ = false;
  }

 private:
  ui::Printer& printer_;
  std::vector<std::string>& console_;
  bool open_ = false;
};

// The verdict once the server's answer is complete: errors in its status fail the run.
// With -q the console block is held back until here, and shown only when the compile failed.
void judge(const atelier::StatusRep& status, CompileOutcome& outcome, ui::Printer& printer) {
  outcome.Errors = status.Errors;
  if (std::optional<std::string> errors = reportedCompileErrors(status)) {
    // Ends the console before the verdict is printed, so that a block held back until now comes
    // out above it.
    printer.EndCompileConsole(true);
    printer.Out(fmt::format("❌ Compilation reported errors: {}\n", printer.ForOut(*errors)), ui::OutKind::Essential);
    outcome.Failure = Error(fmt::format("compilation reported errors: {}", *errors));
    return;
  }
  printer.EndCompileConsole(false);
  printer.Out("🎉 Compilation completed successfully!\n", ui::OutKind::Essential);
}

void requestFailed(Error error, CompileOutcome& outcome, ui::Printer& printer) {
  printer.EndCompileConsole(true);
  printer.Out(fmt::format("❌ Compilation request failed: {}\n", printer.ForOut(error.message())),
              ui::OutKind::Essential);
  outcome.Failure = std::move(error);
}

CompileOutcome compileInOneRequest(const PipelineConfig& config, const std::vector<std::string>& docNames,
                                   std::string_view flags, ui::Printer& printer) {
  CompileOutcome outcome;
  // Not safe to repeat: the server may already be compiling when an answer is lost.
  auto compiled = config.AtelierClient->CompileDocuments(config.Namespace, docNames, flags);
  if (!compiled) {
    requestFailed(std::move(compiled.error()), outcome, printer);
    return outcome;
  }
  ConsoleBlock block(printer, outcome.Console);
  block.Add(std::move(compiled->Console));
  block.Close();
  judge(compiled->Status, outcome, printer);
  return outcome;
}

}  // namespace

CompileOutcome CompileAndReport(const PipelineConfig& config, const std::vector<std::string>& docNames,
                                std::string_view flags, CompileState& state, ui::Printer& printer,
                                PollTiming timing) {
  printer.Out(fmt::format("\n⚙️  Compiling {} document(s) with flags '{}'...\n", docNames.size(), flags));
  printer.Flush();
  printer.progress().Phase("compiling");
  // A caller that passes the same state again goes straight to the single request, without asking
  // for the queue a second time.
  if (state.WorkQueueMissing) return compileInOneRequest(config, docNames, flags, printer);

  const atelier::Client& client = *config.AtelierClient;
  // Taken before the start request, so the time that request needs is part of what is measured
  // from here.
  const Clock::time_point started = Clock::now();
  CompileOutcome outcome;
  auto work = atelier::StartCompileWork(client, config.Namespace, docNames, flags);
  if (!work) {
    requestFailed(std::move(work.error()), outcome, printer);
    return outcome;
  }
  if (work->QueueMissing) {
    state.WorkQueueMissing = true;
    return compileInOneRequest(config, docNames, flags, printer);
  }

  // The callback below holds block and verdict by reference, so both are declared ahead of it and
  // outlive the polling.
  ConsoleBlock block(printer, outcome.Console);
  atelier::StatusRep verdict;
  FollowedWork followed = FollowWork(
      client, config.Namespace, work->ID, started, config.CompileTimeout, timing,
      [&](std::optional<milliseconds> limit) -> Result<PollStep> {
        auto poll = atelier::PollWork(client, config.Namespace, work->ID, limit);
        if (!poll) return std::unexpected(std::move(poll.error()));
        // A busy answer adds nothing, not even the header.
        if (!poll->Busy) block.Add(std::move(poll->Console));
        // The status is kept from the finished poll alone; verdict is therefore read only under
        // WorkEnd::Done.
        if (poll->Done) verdict = std::move(poll->Status);
        return PollStep{poll->Done, poll->RetryAfter};
      });
  block.Close();
  switch (followed.End) {
    case WorkEnd::Done:
      judge(verdict, outcome, printer);
      break;
    case WorkEnd::Failed:
      // Relies on FollowWork setting Failure whenever it ends as Failed; the optional is not
      // tested here.
      requestFailed(std::move(*followed.Failure), outcome, printer);
      break;
    case WorkEnd::TimedOut: {
      printer.EndCompileConsole(true);
      std::string limit = cli::FormatDuration(config.CompileTimeout);
      printer.Out(fmt::format("❌ Compilation cancelled after {}{}; documents compiled so far stay compiled.\n",
                              limit, printer.ForOut(followed.Unconfirmed)),
                  ui::OutKind::Essential);
      // A timeout is reported as a Failure with Cancelled left false, so the compile stage ends
      // the run with this error and not as a cancel by the user.
      outcome.Failure = Error(fmt::format("compilation did not finish within -compile-timeout {} and was cancelled; "
                                          "raise -compile-timeout, or set it to 0 for no limit",
                                          limit));
      break;
    }
    case WorkEnd::Cancelled:
      printer.EndCompileConsole(true);
      printer.Err(fmt::format("\n✋ Cancelled by {}: the compile was stopped on the server{}; documents compiled "
                              "so far stay compiled.\n",
                              SignalName(CancelSignal()), printer.ForErr(followed.Unconfirmed)));
      // Failure stays empty here: the compile stage looks at Cancelled first and ends the run by
      // cancel.
      outcome.Cancelled = true;
      break;
  }
  return outcome;
}

}  // namespace docferry::pipeline
