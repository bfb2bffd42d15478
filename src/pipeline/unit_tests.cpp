/*
 * Starts the test work on the server, hands FollowWork a callback that polls once, and turns the
 * way the following ended into the outcome. Console lines and results pass through one
 * ResultPrinter, which writes counts, methods and class errors straight into the outcome the
 * caller gets back. The closing order matters: classes without results are filled in before judge
 * reads the counts, judge sets Failure before Close picks the mark, and Close completes the summed
 * server time. When the work cannot be started, the run returns before a ResultPrinter exists, so
 * no closing line is printed.
 */
#include "pipeline/unit_tests.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <map>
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
  // Each part may be missing: label "zTestDiv" with offset 3 gives "zTestDiv+3", which stands
  // alone when there is no document, and a document with neither label nor offset stands alone
  // too.
  std::string label = location.Label;
  if (location.Offset) label += fmt::format("+{}", *location.Offset);
  if (location.Document.empty()) return label;
  return label.empty() ? location.Document : location.Document + " " + label;
}

TestStatus statusOf(const std::optional<int64_t>& status) {
  // A missing status equals neither 1 nor 0, so it falls through to Skipped.
  if (status == 1) return TestStatus::Passed;
  if (status == 0) return TestStatus::Failed;
  return TestStatus::Skipped;  // newer servers mark skipped tests with other values
}

// Turns the polls' results into the outcome and the lines, as they arrive. Only the classes
// that were sent count: results for others are passed over and told in one line at the end.
class ResultPrinter {
 public:
  // Printer and outcome are held by reference and must outlive this object.
  ResultPrinter(ui::Printer& printer, UnitTestOutcome& outcome)
      : printer_(printer), outcome_(outcome), requested_(outcome.Classes.begin(), outcome.Classes.end()) {}

  // Takes in one poll's console lines and results; the error when keeping them would pass
  // what a run may hold (nothing of the poll is then kept).
  std::optional<Error> Add(std::vector<std::string> console, std::vector<atelier::TestResult> results) {
    // The bound is checked before anything is printed, counted or moved, so a refused poll leaves
    // the outcome as it was.
    if (std::optional<Error> tooMuch = pastTheBound(results)) return tooMuch;
    for (std::string& line : console) {
      if (!blank(line)) printer_.Out(fmt::format("   {}\n", printer_.ForOut(line)));
      // Blank lines are not printed but still count as received.
      ++outcome_.ConsoleLines;
    }
    for (atelier::TestResult& result : results) {
      if (!requested_.contains(result.Class)) {
        ++ignoredResults_;
        // Only the first few names are kept, while the count above goes on for every ignored
        // result.
        if (ignoredClasses_.size() < kIgnoredClassesNamed) ignoredClasses_.insert(net::CutForDisplay(result.Class));
      } else if (result.Method) {
        // A result that names a method is that method's; one without is the class's own closing
        // result.
        addMethod(std::move(result));
      } else {
        addClass(std::move(result));
      }
    }
    printer_.Flush();
    return std::nullopt;
  }

  // Once the run is done: a class that was sent and got no result at all did not run.
  void FailClassesWithoutResults() {
    for (const std::string& name : outcome_.Classes) {
      // Method results alone are enough to count as seen, so a class whose own result is missing
      // is not failed here.
      if (classesSeen_.contains(name)) continue;
      classesSeen_.insert(name);
      // Counted apart because addClassError also puts the class among ClassErrors; judge needs
      // this number to tell the two sorts of error apart.
      ++classesWithoutResult_;
      addClassError(name, "no result from the server");
    }
  }
  int ClassesWithoutResult() const { return classesWithoutResult_; }

  // The closing lines; the classes whose own result never came count with their methods' times.
  void Close() {
    if (ignoredResults_ > 0) {
      std::string names;
      for (const std::string& name : ignoredClasses_) names += (names.empty() ? "" : ", ") + name;
      printer_.Out(fmt::format("⚠️  Ignored {} result(s) for class(es) that were not asked for: {}{}\n",
                               ignoredResults_, printer_.ForOut(names),
                               ignoredClasses_.size() == kIgnoredClassesNamed ? ", ..." : ""),
                   ui::OutKind::Essential);
    }
    // addClass has already added the duration of a class with its own result, so adding its
    // methods would count that time twice. A finished class of 500 ms with methods of 200 and 250
    // counts 500; one cut off after methods of 100 and 50 counts 150.
    for (const auto& [name, millis] : methodMillisOf_)
      if (!classesDone_.contains(name)) outcome_.ServerMillis += millis;
    // Failure and Cancelled are asked besides the counts, since a run that timed out or was
    // stopped may have no failed test at all.
    const bool good = !outcome_.Failure && outcome_.Failed == 0 && outcome_.ClassErrors.empty() && !outcome_.Cancelled;
    printer_.Out(fmt::format("{} Tests: {} passed, {} failed, {} skipped in {}\n", good ? "✅" : "❌", outcome_.Passed,
                             outcome_.Failed, outcome_.Skipped, FormatTestMillis(outcome_.ServerMillis)),
                 ui::OutKind::Essential);
    printer_.Flush();
  }

 private:
  static constexpr size_t kIgnoredClassesNamed = 5;

  std::optional<Error> pastTheBound(const std::vector<atelier::TestResult>& results) const {
    size_t methods = outcome_.Methods.size();
    // Adds one for each incoming method result, so the limit applies to the total after this poll:
    // with 249,990 methods kept, ten more still fit and eleven are refused.
    for (const atelier::TestResult& result : results) methods += result.Method.has_value();
    if (methods <= kMaxTestMethods && outcome_.Methods.KeptBytes() <= kMaxTestResultBytes) return std::nullopt;
    return Error(fmt::format("the server sent more test results than docferry keeps ({} methods or {} MB); run "
                             "fewer test classes at a time (-test)",
                             kMaxTestMethods, kMaxTestResultBytes >> 20));
  }

  void addMethod(atelier::TestResult result) {
    // Add calls this only when Method has a value, so the dereference holds. The class name is
    // moved out here; the code below must read method.Class, not result.Class.
    TestMethodOutcome method{.Class = std::move(result.Class),
                             .Method = std::move(*result.Method),
                             .Status = statusOf(result.Status),
                             .Millis = KnownTestMillis(result.Duration),
                             .Failures = std::move(result.Failures),
                             .Error = std::move(result.Error)};
    classesSeen_.insert(method.Class);
    // An unknown time adds 0 to the sum, though the method's own line still says the time is
    // unknown.
    methodMillisOf_[method.Class] += method.Millis.value_or(0);
    // An error of its own fails a method whatever status came with it.
    if (!method.Error.empty()) method.Status = TestStatus::Failed;
    std::string name = printer_.ForOut(method.Class + " " + method.Method);
    // The switch comes after the override above, so the count, the printed mark and the stored
    // status agree.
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
        // Remembered for addClass, which then does not report the class as failing outside its
        // methods.
        classesWithFailedMethod_.insert(method.Class);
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
    // Stored with the final status, after any override by the method's error.
    outcome_.Methods.push_back(method);
  }

  void addClass(atelier::TestResult result) {
    classesSeen_.insert(result.Class);
    // A class ends once: a second result for it adds nothing.
    if (!classesDone_.insert(result.Class).second) return;
    outcome_.ServerMillis += KnownTestMillis(result.Duration).value_or(0);
    // A class that failed with no failed method failed in its own set-up or tear-down.
    std::string error = result.Error;
    // An error text of the class's own is reported in any case; this fallback is for a bare failed
    // status. With a failed method already seen nothing is added, since that method explains the
    // failure; otherwise the first failure's message, or a fixed text, becomes the class error.
    if (error.empty() && statusOf(result.Status) == TestStatus::Failed && !classesWithFailedMethod_.contains(result.Class))
      error = result.Failures.empty() ? "the class failed outside its test methods" : result.Failures.front().Message;
    if (!error.empty()) addClassError(std::move(result.Class), std::move(error));
  }

  void addClassError(std::string name, std::string error) {
    // Printing comes first because both strings are moved away on the next line.
    printer_.Out(fmt::format("   ❌ {}: {}\n", printer_.ForOut(name), printer_.ForOut(error)), ui::OutKind::Essential);
    outcome_.ClassErrors.push_back({std::move(name), std::move(error)});
  }

  ui::Printer& printer_;
  UnitTestOutcome& outcome_;
  // All of these hold requested classes only, so they stay as small as the request.
  const std::set<std::string> requested_;
  std::set<std::string> classesSeen_;  // with any result
  std::set<std::string> classesDone_;  // with their own result
  std::set<std::string> classesWithFailedMethod_;
  // Sums of known method times by class, read by Close for the classes that never got their own
  // result.
  std::map<std::string, double> methodMillisOf_;
  int classesWithoutResult_ = 0;
  size_t ignoredResults_ = 0;
  std::set<std::string> ignoredClasses_;  // the first few, to name them
};

void requestFailed(Error error, UnitTestOutcome& outcome, ui::Printer& printer) {
  printer.Out(fmt::format("❌ Test run request failed: {}\n", printer.ForOut(error.message())), ui::OutKind::Essential);
  outcome.Failure = std::move(error);
}

// The verdict once every result is in: failed methods, class errors and classes without any
// result fail the run.
void judge(const atelier::StatusRep& status, int classesWithoutResult, UnitTestOutcome& outcome,
           ui::Printer& printer) {
  // Errors reported for the run as a whole outrank the test counts: when both exist, Failure
  // carries only the server's summary, or the number of errors if the summary is empty.
  if (!status.Errors.empty()) {
    std::string why = status.Summary.empty() ? fmt::format("{} error(s)", status.Errors.size())
                                             : net::CutForDisplay(status.Summary);
    printer.Out(fmt::format("❌ The test run reported errors: {}\n", printer.ForOut(why)), ui::OutKind::Essential);
    outcome.Failure = Error(fmt::format("the test run reported errors: {}", why));
  } else if (outcome.Failed > 0 || !outcome.ClassErrors.empty()) {
    // Classes without a result are in ClassErrors too, so they are taken out here to be named
    // separately. Three class errors, two of them for missing results, give "1 class(es) with
    // errors, 2 class(es) with no result from the server". Each one counted also added an entry,
    // so the subtraction cannot go below zero.
    const size_t withErrors = outcome.ClassErrors.size() - static_cast<size_t>(classesWithoutResult);
    std::string message = fmt::format("{} test method(s) failed", outcome.Failed);
    if (withErrors > 0) message += fmt::format(", {} class(es) with errors", withErrors);
    if (classesWithoutResult > 0)
      message += fmt::format(", {} class(es) with no result from the server", classesWithoutResult);
    outcome.Failure = Error(std::move(message));
  }
}

}  // namespace

std::string FormatTestMillis(std::optional<double> millis) {
  if (!millis) return "time unknown";
  // Seconds start at exactly 1000: 999.5 gives "999.50 ms" and 2400 gives "2.40 s".
  if (*millis < 1000) return fmt::format("{:.2f} ms", *millis);
  return fmt::format("{:.2f} s", *millis / 1000);
}

std::optional<double> KnownTestMillis(double millis) {
  // NaN is false in both comparisons, so without the isfinite test it would pass as a known time
  // and turn every sum it joins into NaN. Zero and the upper limit itself are accepted.
  if (!std::isfinite(millis) || millis < 0 || millis > kLongestTestMillis) return std::nullopt;
  return millis;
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
  // Reached only by a value outside the enumerators, for which the switch has no case.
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
  // Must be filled before the ResultPrinter is built, because its constructor copies the requested
  // names from here.
  outcome.Classes = classes;
  printer.Out(fmt::format("\n🧪 Running the tests of {} class(es)...\n", classes.size()));
  printer.Flush();
  printer.progress().Phase("testing");

  const atelier::Client& client = *config.AtelierClient;
  // Taken before the start request, so the time that request needs counts against the timeout as
  // well as in the measured duration. A steady clock is not moved by changes to the system time.
  const Clock::time_point started = Clock::now();
  auto measured = [&] { outcome.Millis = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count(); };
  auto work = atelier::StartUnitTestWork(client, config.Namespace, classes);
  // This case arrives as a successful value with a flag. Turning it into an error sends it down
  // the same failure path as any other refused start, while Unsupported lets the caller tell it
  // apart.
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
  // Filled by the poll that reports the work done, and read only when the following ended that
  // way.
  atelier::StatusRep verdict;
  FollowedWork followed = FollowWork(
      client, config.Namespace, work->ID, started, timeout, timing,
      [&](std::optional<milliseconds> limit) -> Result<PollStep> {
        auto poll = atelier::PollUnitTestWork(client, config.Namespace, work->ID, limit);
        if (!poll) return std::unexpected(std::move(poll.error()));
        // The two kinds of failure end differently: a failed poll makes FollowWork stop without a
        // cancel, unless the limit or a signal cut it short, while an unusable answer makes it
        // cancel the work on the server first.
        if (poll->Unusable) return PollStep{.Unusable = std::move(poll->Unusable)};
        if (!poll->Busy) {
          // Results are taken in before Done is passed on, so those of the last poll are counted
          // when judge runs. Too many results are returned as unusable, which gets the work
          // cancelled on the server.
          if (auto tooMuch = results.Add(std::move(poll->Console), std::move(poll->Results)))
            return PollStep{.Unusable = std::move(tooMuch)};
        }
        if (poll->Done) verdict = std::move(poll->Status);
        return PollStep{poll->Done, poll->RetryAfter};
      });
  // Taken before the reporting below, so the figure includes a cancel request but not the closing
  // output.
  measured();
  switch (followed.End) {
    case WorkEnd::Done:
      // When the server reported errors, judge fails the run on those alone, and the classes
      // without results are not listed on top.
      if (verdict.Errors.empty()) results.FailClassesWithoutResults();
      judge(verdict, results.ClassesWithoutResult(), outcome, printer);
      break;
    case WorkEnd::Failed:
      // Failure is set whenever the end is Failed, so both branches may dereference it.
      // Unconfirmed is empty or starts with its own space, so it is appended without a separator.
      if (followed.CancelSent) {
        // The server answered with something the run cannot go on with; it was told to stop.
        Error stopped(fmt::format("{}; the test run was cancelled on the server{}", followed.Failure->message(),
                                  followed.Unconfirmed));
        printer.Out(fmt::format("❌ Tests stopped: {}\n", printer.ForOut(stopped.message())), ui::OutKind::Essential);
        outcome.Failure = std::move(stopped);
      } else {
        requestFailed(std::move(*followed.Failure), outcome, printer);
      }
      break;
    case WorkEnd::TimedOut: {
      std::string limit = cli::FormatDuration(timeout);
      outcome.TimedOut = true;
      printer.Out(fmt::format("❌ Tests cancelled after {}{}; the results that arrived are kept.\n", limit,
                              printer.ForOut(followed.Unconfirmed)),
                  ui::OutKind::Essential);
      // judge does not run on this path, so the message names the time limit even if failed
      // methods had already arrived; those still show in the counts.
      outcome.Failure = Error(fmt::format("the tests did not finish within -test-timeout {} and were cancelled; "
                                          "raise -test-timeout, or set it to 0 for no limit",
                                          limit));
      break;
    }
    case WorkEnd::Cancelled:
      printer.Err(fmt::format("\n✋ Cancelled by {}: the test run was stopped on the server{}.\n",
                              SignalName(CancelSignal()), printer.ForErr(followed.Unconfirmed)));
      // No Failure is set for a cancel, so callers have to ask Cancelled separately.
      outcome.Cancelled = true;
      break;
  }
  // Runs for all four endings, so a run that was stopped early still prints the counts of what had
  // arrived.
  results.Close();
  return outcome;
}

}  // namespace docferry::pipeline
