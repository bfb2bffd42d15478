/*
 * Builds the JSON object that describes a run's unit tests. Its keys are written whether or not
 * the tests ran, so a reader finds the same shape either way: without an outcome the counts are
 * zero and the lists empty. Absent texts, locations and times become null. Keys appear in the
 * order they are assigned, because ordered_json keeps insertion order.
 */
#include "app/test_report.h"

namespace docferry::app {
namespace {

using nlohmann::ordered_json;

ordered_json textOrNull(const std::string& text) { return text.empty() ? ordered_json(nullptr) : ordered_json(text); }

ordered_json locationOf(const std::optional<atelier::TestLocation>& location) {
  if (!location) return nullptr;
  // The offset is tested for presence, not value, so offset 0 is written as 0 and not as null.
  return {{"namespace", textOrNull(location->Namespace)},
          {"document", textOrNull(location->Document)},
          {"label", textOrNull(location->Label)},
          {"offset", location->Offset ? ordered_json(*location->Offset) : ordered_json(nullptr)}};
}

ordered_json methodEntry(const pipeline::TestMethodOutcome& method) {
  // Made an array explicitly: a default-constructed value would be written as null, not [], for a
  // method without failures.
  ordered_json failures = ordered_json::array();
  for (const atelier::TestFailure& failure : method.Failures)
    failures.push_back({{"message", failure.Message}, {"location", locationOf(failure.Location)}});
  return {{"class", method.Class},
          {"method", method.Method},
          {"status", pipeline::TestStatusName(method.Status)},
          {"ms", method.Millis ? ordered_json(*method.Millis) : ordered_json(nullptr)},
          {"failures", std::move(failures)},
          {"error", textOrNull(method.Error)}};
}

}  // namespace

ordered_json BuildTestsReport(const TestsRecord& record) {
  // Null when the tests did not run, so each use below has to check it first.
  const pipeline::UnitTestOutcome* outcome = record.Outcome;
  ordered_json tests;
  tests["patterns"] = record.Patterns;
  tests["classes"] = record.Classes;
  tests["ran"] = outcome != nullptr;
  // Null once there is an outcome, and also when the tests did not run but no reason was recorded.
  tests["not_run_because"] = outcome ? ordered_json(nullptr) : textOrNull(record.NotRunBecause);
  tests["counts"] = {{"passed", outcome ? outcome->Passed : 0},
                     {"failed", outcome ? outcome->Failed : 0},
                     {"skipped", outcome ? outcome->Skipped : 0}};
  tests["ms"] = outcome ? outcome->Millis : 0;
  tests["server_ms"] = outcome ? outcome->ServerMillis : 0.0;
  tests["timed_out"] = outcome != nullptr && outcome->TimedOut;
  tests["cancelled"] = outcome != nullptr && outcome->Cancelled;
  tests["error"] = outcome && outcome->Failure ? ordered_json(outcome->Failure->message()) : ordered_json(nullptr);
  // Both lists are filled only from an outcome, but start as arrays so that they are still written
  // as [] without one.
  ordered_json methods = ordered_json::array();
  ordered_json classErrors = ordered_json::array();
  if (outcome) {
    for (const pipeline::TestMethodOutcome& method : outcome->Methods) methods.push_back(methodEntry(method));
    for (const pipeline::TestClassError& error : outcome->ClassErrors)
      classErrors.push_back({{"class", error.Class}, {"error", error.Error}});
  }
  tests["class_errors"] = std::move(classErrors);
  tests["methods"] = std::move(methods);
  return tests;
}

}  // namespace docferry::app
