// Running the tree's test classes on the server after the compile, through the work queue:
// the console lines and one line per test method are printed as the polls bring them, then a
// line with the counts. A time limit and Ctrl-C/SIGTERM cancel the run on the server; the
// results that arrived before are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atelier/messages.h"
#include "pipeline/compile.h"
#include "pipeline/pipeline.h"
#include "pipeline/test_method_list.h"
#include "ui/printer.h"
#include "util/error.h"

namespace docferry::pipeline {

// -test-timeout's default.
inline constexpr std::chrono::milliseconds kDefaultTestTimeout = std::chrono::minutes(30);

// How much of a run's results is kept: a server that hands out results for ever must not
// take the machine's memory. Far beyond any real test suite, and small enough that the report
// and JUnit, which are built whole in memory, stay under 500 MB.
inline constexpr size_t kMaxTestMethods = 250'000;
inline constexpr size_t kMaxTestResultBytes = 64u << 20;

// A test's time beyond this (a week), below zero or not a number is shown as unknown.
inline constexpr double kLongestTestMillis = 7 * 24 * 3600 * 1000.0;

// A class's own error (in its set-up or tear-down), which no method result carries.
struct TestClassError {
  std::string Class;
  std::string Error;
};

struct UnitTestOutcome {
  std::vector<std::string> Classes;  // the classes sent
  TestMethodList Methods;            // in the order they arrived
  // Errors of classes themselves, and requested classes the server sent no result for.
  std::vector<TestClassError> ClassErrors;
  size_t ConsoleLines = 0;  // console lines received (they are printed, not kept)
  int Passed = 0, Failed = 0, Skipped = 0;
  double ServerMillis = 0;  // the classes' own durations, summed
  int64_t Millis = 0;       // from the request to the final answer (or the cancel), as measured here
  // Why the tests count as failed: a failed or erroring method, a class error, a run the
  // server could not start, a failed request, or time running out. Empty when all went well.
  std::optional<Error> Failure;
  bool Unsupported = false;  // the server answered 404: its work queue does not run unit tests
  bool TimedOut = false;     // -test-timeout passed; the run was cancelled on the server
  bool Cancelled = false;    // Ctrl-C or SIGTERM; the run was cancelled on the server
};

// Nothing when the server can run unit tests; otherwise the error to stop the run with before
// the first upload, naming the server's API version.
std::optional<Error> UnitTestsUnsupported(const atelier::SystemInfoContent& server);

// Runs `classes` and prints as the results arrive. `timeout` bounds the whole run (0: no limit).
UnitTestOutcome RunUnitTests(const PipelineConfig& config, const std::vector<std::string>& classes,
                             std::chrono::milliseconds timeout, ui::Printer& printer, PollTiming timing = {});

// "0.81 ms", "2.40 s": a test's time as the lines and the closing line show it; "time
// unknown" when the server gave none that can be believed.
std::string FormatTestMillis(std::optional<double> millis);

// The server's figure when it is a time a test can take, else nothing.
std::optional<double> KnownTestMillis(double millis);

// "passed", "failed", "skipped".
std::string_view TestStatusName(TestStatus status);

}  // namespace docferry::pipeline
