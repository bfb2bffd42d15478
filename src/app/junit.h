// The JUnit XML report of one invocation (-junit FILE), in the test-report format CI systems
// show (GitLab's artifacts:reports:junit, Jenkins): one test case per listed document, failed
// when its upload failed or the compile reported an error naming it. Compile errors that name no
// listed document, and a run that ended in an error or was cancelled, get test cases of their
// own, so a broken deploy never shows as a green report. Holds no password or token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_record.h"
#include "util/error.h"

namespace docferry::app {

// The whole XML document.
std::string BuildJUnitReport(const RunRecord& record);

// A run to several targets: one <testsuite> per target, named docferry:TARGET; a target whose
// `record` is null was not started and shows as skipped.
struct FleetSuite {
  std::string Target;
  const RunRecord* Record = nullptr;
};
std::string BuildFleetJUnitReport(const std::vector<FleetSuite>& suites, std::chrono::milliseconds duration);

// Fails when the report could not be written at `path`, so a bad path is told before the run.
Result<void> CheckJUnitPath(const std::string& path);

// Text made fit for an XML attribute or text node: control characters XML does not allow are
// dropped, bytes that are not UTF-8 become U+FFFD.
std::string JUnitText(std::string_view text);

// Written whole beside `path`, then renamed over it, every secret in `secrets` masked.
Result<void> WriteJUnitReport(const std::string& path, const RunRecord& record,
                              const std::vector<std::string>& secrets);
Result<void> WriteJUnitText(const std::string& path, const std::string& xml, const std::vector<std::string>& secrets);

}  // namespace docferry::app
