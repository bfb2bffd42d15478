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
  if (status.Errors.empty()) return std::nullopt;
  if (!status.Summary.empty()) return net::CutForDisplay(status.Summary);
  return fmt::format("{} error(s)", status.Errors.size());
}

// The console block as it grows: the header before the first line, the non-blank lines as
// they come, and the closing line once the answer is complete (or given up on).
class ConsoleBlock {
 public:
  ConsoleBlock(ui::Printer& printer, std::vector<std::string>& console) : printer_(printer), console_(console) {}

  void Add(std::vector<std::string> lines) {
    Open();
    for (std::string& line : lines) {
      if (!isBlank(line)) printer_.Out(fmt::format("   {}\n", printer_.ForOut(line)), ui::OutKind::CompileConsole);
      console_.push_back(std::move(line));
    }
    printer_.Flush();
  }
  void Open() {
    if (!open_) printer_.Out(kConsoleHeader, ui::OutKind::CompileConsole);
    open_ = true;
  }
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

std::string signalName(int signal) { return signal == SIGTERM ? "SIGTERM" : "Ctrl-C"; }

}  // namespace

milliseconds NextPollDelay(milliseconds previous, std::optional<std::chrono::seconds> retryAfter,
                           const PollTiming& timing) {
  if (previous.count() == 0) return timing.FirstPollDelay;
  milliseconds ceiling = timing.MaxPollDelay;
  if (retryAfter) ceiling = std::min<milliseconds>(ceiling, *retryAfter);
  milliseconds grown(static_cast<int64_t>(static_cast<double>(previous.count()) * timing.Growth));
  return std::max(timing.FirstPollDelay, std::min(grown, ceiling));
}

CompileOutcome CompileAndReport(const PipelineConfig& config, const std::vector<std::string>& docNames,
                                std::string_view flags, CompileState& state, ui::Printer& printer,
                                PollTiming timing) {
  printer.Out(fmt::format("\n⚙️  Compiling {} document(s) with flags '{}'...\n", docNames.size(), flags));
  printer.Flush();
  printer.progress().Phase("compiling");
  if (state.WorkQueueMissing) return compileInOneRequest(config, docNames, flags, printer);

  const atelier::Client& client = *config.AtelierClient;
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

  ConsoleBlock block(printer, outcome.Console);
  const bool limited = config.CompileTimeout.count() > 0;
  const Clock::time_point deadline = started + config.CompileTimeout;
  milliseconds delay(0);
  bool pollCut = false;  // a poll ran out of the time that was left
  while (true) {
    const bool timedOut = limited && (pollCut || Clock::now() >= deadline);
    if (timedOut || CancelRequested()) {
      auto cancelled = atelier::CancelWork(client, config.Namespace, work->ID);
      std::string unconfirmed =
          cancelled ? "" : fmt::format(" (the server did not confirm: {})", cancelled.error().message());
      block.Close();
      printer.EndCompileConsole(true);
      if (timedOut) {
        std::string limit = cli::FormatDuration(config.CompileTimeout);
        printer.Out(fmt::format("❌ Compilation cancelled after {}{}; documents compiled so far stay compiled.\n",
                                limit, printer.ForOut(unconfirmed)),
                    ui::OutKind::Essential);
        outcome.Failure = Error(fmt::format("compilation did not finish within -compile-timeout {} and was cancelled; "
                                          "raise -compile-timeout, or set it to 0 for no limit",
                                          limit));
      } else {
        printer.Err(fmt::format("\n✋ Cancelled by {}: the compile was stopped on the server{}; documents compiled "
                                "so far stay compiled.\n",
                                signalName(CancelSignal()), printer.ForErr(unconfirmed)));
        outcome.Cancelled = true;
      }
      return outcome;
    }

    // A poll the server leaves hanging must not outlast the limit either.
    std::optional<milliseconds> pollLimit;
    if (limited) pollLimit = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
    auto poll = atelier::PollWork(client, config.Namespace, work->ID, pollLimit);
    // Cut short by the limit or by a cancel: the top of the loop cancels the work. libcurl's
    // clock may end the poll a moment before ours reaches the deadline.
    constexpr milliseconds kClockSlack(100);
    pollCut = !poll && limited && Clock::now() + kClockSlack >= deadline;
    if (!poll && (pollCut || CancelRequested())) continue;
    if (!poll) {
      block.Close();
      requestFailed(std::move(poll.error()), outcome, printer);
      return outcome;
    }
    if (!poll->Busy) block.Add(std::move(poll->Console));
    if (poll->Done) {
      block.Close();
      judge(poll->Status, outcome, printer);
      return outcome;
    }
    delay = NextPollDelay(delay, poll->RetryAfter, timing);
    milliseconds wait = delay;
    if (limited) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      wait = std::clamp(left, milliseconds(0), delay);
    }
    SleepUnlessCancelled(wait);
  }
}

}  // namespace docferry::pipeline
