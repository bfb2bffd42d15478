#include "pipeline/unit_tests.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "atelier/unit_test_work.h"
#include "cli/duration.h"
#include "net/answer_limits.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// "Demo.Tests.Math.1.int zTestDiv+3"; empty when the server gave no place.
std::string placeOf(const atelier::TestLocation& location) {
  std::string label = location.Label;
  if (location.Offset) label += fmt::format("+{}", *location.Offset);
  if (location.Document.empty()) return label;
  return label.empty() ? location.Document : location.Document + " " + label;
}

TestStatus statusOf(const std::optional<int64_t>& status) {
  if (status == 1) return TestStatus::Passed;
  if (status == 0) return TestStatus::Failed;
  return TestStatus::Skipped;  // newer servers mark skipped tests with other values
}

// Turns the polls' results into the outcome and the lines, as they arrive.
class ResultPrinter {
 public:
  ResultPrinter(ui::Printer& printer, UnitTestOutcome& outcome) : printer_(printer), outcome_(outcome) {}

  void Add(std::vector<std::string> console, std::vector<atelier::TestResult> results) {
    for (std::string& line : console) {
      if (!blank(line)) printer_.Out(fmt::format("   {}\n", printer_.ForOut(line)));
      outcome_.Console.push_back(std::move(line));
    }
    for (atelier::TestResult& result : results) {
      if (result.Method)
        addMethod(std::move(result));
      else
        addClass(std::move(result));
    }
    printer_.Flush();
  }

  // The closing line; the classes whose own result never came count with their methods' times.
  void Close() {
    for (const TestMethodOutcome& method : outcome_.Methods)
      if (!classesDone_.contains(method.Class)) outcome_.ServerMillis += method.Millis;
    const bool good = !outcome_.Failure && outcome_.Failed == 0 && outcome_.ClassErrors.empty() && !outcome_.Cancelled;
    printer_.Out(fmt::format("{} Tests: {} passed, {} failed, {} skipped in {}\n", good ? "✅" : "❌", outcome_.Passed,
                             outcome_.Failed, outcome_.Skipped, FormatTestMillis(outcome_.ServerMillis)),
                 ui::OutKind::Essential);
    printer_.Flush();
  }

 private:
  void addMethod(atelier::TestResult result) {
    TestMethodOutcome method{.Class = std::move(result.Class),
                             .Method = std::move(*result.Method),
                             .Status = statusOf(result.Status),
                             .Millis = result.Duration,
                             .Failures = std::move(result.Failures),
                             .Error = std::move(result.Error)};
    // An error of its own fails a method whatever status came with it.
    if (!method.Error.empty()) method.Status = TestStatus::Failed;
    std::string name = printer_.ForOut(method.Class + " " + method.Method);
    switch (method.Status) {
      case TestStatus::Passed:
        ++outcome_.Passed;
        printer_.Out(fmt::format("   ✅ {} ({})\n", name, FormatTestMillis(method.Millis)));
        break;
      case TestStatus::Skipped:
        ++outcome_.Skipped;
        printer_.Out(fmt::format("   ⏭️  {} (skipped)\n", name));
        break;
      case TestStatus::Failed:
        ++outcome_.Failed;
        printer_.Out(fmt::format("   ❌ {} ({})\n", name, FormatTestMillis(method.Millis)), ui::OutKind::Essential);
        for (const atelier::TestFailure& failure : method.Failures) {
          std::string place = failure.Location ? placeOf(*failure.Location) : "";
          printer_.Out(fmt::format("      ↳ {}{}\n", printer_.ForOut(failure.Message),
                                   place.empty() ? "" : " at " + printer_.ForOut(place)),
                       ui::OutKind::Essential);
        }
        if (!method.Error.empty())
          printer_.Out(fmt::format("      ↳ error: {}\n", printer_.ForOut(method.Error)), ui::OutKind::Essential);
        break;
    }
    outcome_.Methods.push_back(std::move(method));
  }

  void addClass(atelier::TestResult result) {
    outcome_.ServerMillis += result.Duration;
    classesDone_.insert(result.Class);
    const bool methodFailed = std::any_of(outcome_.Methods.begin(), outcome_.Methods.end(), [&](const auto& m) {
      return m.Class == result.Class && m.Status == TestStatus::Failed;
    });
    // A class that failed with no failed method failed in its own set-up or tear-down.
    std::string error = result.Error;
    if (error.empty() && statusOf(result.Status) == TestStatus::Failed && !methodFailed)
      error = result.Failures.empty() ? "the class failed outside its test methods" : result.Failures.front().Message;
    if (error.empty()) return;
    printer_.Out(fmt::format("   ❌ {}: {}\n", printer_.ForOut(result.Class), printer_.ForOut(error)),
                 ui::OutKind::Essential);
    outcome_.ClassErrors.push_back({std::move(result.Class), std::move(error)});
  }

  ui::Printer& printer_;
  UnitTestOutcome& outcome_;
  std::set<std::string> classesDone_;
};

void requestFailed(Error error, UnitTestOutcome& outcome, ui::Printer& printer) {
  printer.Out(fmt::format("❌ Test run request failed: {}\n", printer.ForOut(error.message())), ui::OutKind::Essential);
  outcome.Failure = std::move(error);
}

// The verdict once every result is in: failed methods and class errors fail the run.
void judge(const atelier::StatusRep& status, UnitTestOutcome& outcome, ui::Printer& printer) {
  if (!status.Errors.empty()) {
    std::string why = status.Summary.empty() ? fmt::format("{} error(s)", status.Errors.size())
                                             : net::CutForDisplay(status.Summary);
    printer.Out(fmt::format("❌ The test run reported errors: {}\n", printer.ForOut(why)), ui::OutKind::Essential);
    outcome.Failure = Error(fmt::format("the test run reported errors: {}", why));
  } else if (outcome.Failed > 0 || !outcome.ClassErrors.empty()) {
    std::string classes = outcome.ClassErrors.empty() ? "" : fmt::format(", {} class(es) with errors",
                                                                          outcome.ClassErrors.size());
    outcome.Failure = Error(fmt::format("{} test method(s) failed{}", outcome.Failed, classes));
  }
}

}  // namespace

std::string FormatTestMillis(double millis) {
  if (millis < 1000) return fmt::format("{:.2f} ms", millis);
  return fmt::format("{:.2f} s", millis / 1000);
}

std::string_view TestStatusName(TestStatus status) {
  switch (status) {
    case TestStatus::Passed:
      return "passed";
    case TestStatus::Failed:
      return "failed";
    case TestStatus::Skipped:
      return "skipped";
  }
  return "skipped";
}

std::optional<Error> UnitTestsUnsupported(const atelier::SystemInfoContent& server) {
  if (server.API >= atelier::kUnitTestApiVersion) return std::nullopt;
  return Error(fmt::format("the server reports Atelier API version {}, which cannot run unit tests; -test needs an "
                           "IRIS server of Atelier API version {} or later (nothing was uploaded)",
                           server.API, atelier::kUnitTestApiVersion),
               ErrorSource::IrisServer, ErrorKind::Refused);
}

UnitTestOutcome RunUnitTests(const PipelineConfig& config, const std::vector<std::string>& classes,
                             milliseconds timeout, ui::Printer& printer, PollTiming timing) {
  UnitTestOutcome outcome;
  outcome.Classes = classes;
  printer.Out(fmt::format("\n🧪 Running the tests of {} class(es)...\n", classes.size()));
  printer.Flush();
  printer.progress().Phase("testing");

  const atelier::Client& client = *config.AtelierClient;
  const Clock::time_point started = Clock::now();
  auto measured = [&] { outcome.Millis = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count(); };
  auto work = atelier::StartUnitTestWork(client, config.Namespace, classes);
  if (work && work->QueueMissing) {
    outcome.Unsupported = true;
    work = std::unexpected(Error(fmt::format("the server answered 404 to the unit-test request; running unit tests "
                                             "needs an IRIS server of Atelier API version {} or later",
                                             atelier::kUnitTestApiVersion)));
  }
  if (!work) {
    requestFailed(std::move(work.error()), outcome, printer);
    measured();
    return outcome;
  }

  ResultPrinter results(printer, outcome);
  atelier::StatusRep verdict;
  FollowedWork followed = FollowWork(
      client, config.Namespace, work->ID, started, timeout, timing,
      [&](std::optional<milliseconds> limit) -> Result<PollStep> {
        auto poll = atelier::PollUnitTestWork(client, config.Namespace, work->ID, limit);
        if (!poll) return std::unexpected(std::move(poll.error()));
        if (!poll->Busy) results.Add(std::move(poll->Console), std::move(poll->Results));
        if (poll->Done) verdict = std::move(poll->Status);
        return PollStep{poll->Done, poll->RetryAfter};
      });
  measured();
  switch (followed.End) {
    case WorkEnd::Done:
      judge(verdict, outcome, printer);
      break;
    case WorkEnd::Failed:
      requestFailed(std::move(*followed.Failure), outcome, printer);
      break;
    case WorkEnd::TimedOut: {
      std::string limit = cli::FormatDuration(timeout);
      outcome.TimedOut = true;
      printer.Out(fmt::format("❌ Tests cancelled after {}{}; the results that arrived are kept.\n", limit,
                              printer.ForOut(followed.Unconfirmed)),
                  ui::OutKind::Essential);
      outcome.Failure = Error(fmt::format("the tests did not finish within -test-timeout {} and were cancelled; "
                                          "raise -test-timeout, or set it to 0 for no limit",
                                          limit));
      break;
    }
    case WorkEnd::Cancelled:
      printer.Err(fmt::format("\n✋ Cancelled by {}: the test run was stopped on the server{}.\n",
                              SignalName(CancelSignal()), printer.ForErr(followed.Unconfirmed)));
      outcome.Cancelled = true;
      break;
  }
  results.Close();
  return outcome;
}

}  // namespace docferry::pipeline
