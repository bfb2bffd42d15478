#include "app/test_options.h"

#include "pipeline/test_selection.h"

namespace docferry::app {

std::optional<std::string> TestOptionsProblem(Settings& settings, bool testTimeoutGiven) {
  // Each -test adds its patterns to those of the others.
  settings.testPatterns.clear();
  for (const std::string& occurrence : settings.test) {
    Result<std::vector<std::string>> patterns = pipeline::ParseTestPatterns(occurrence);
    if (!patterns) return patterns.error().message();
    settings.testPatterns.insert(settings.testPatterns.end(), patterns->begin(), patterns->end());
  }
  if (settings.testPatterns.empty()) {
    if (testTimeoutGiven) return "-test-timeout bounds the unit tests that -test runs: use it with -test.";
    return std::nullopt;
  }
  // Either would end the run green without a test having run.
  if (!settings.pull.empty())
    return "-test runs the unit tests after a deploy, and -pull deploys nothing: drop -test, or run the tests with a "
           "deploy.";
  if (!settings.compile)
    return "-test runs the unit tests on the code the deploy compiled; with -compile=false the server would test "
           "code it has not compiled. Drop -compile=false or -test.";
  return std::nullopt;
}

}  // namespace docferry::app
