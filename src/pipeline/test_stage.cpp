// The test stage: after the compile, runs the test classes the -test patterns chose, when every
// upload succeeded and the compile succeeded or had nothing to do. Otherwise it says why no
// test ran, for the output and the report.
#include <fmt/format.h>

#include "pipeline/stages.h"
#include "pipeline/test_selection.h"
#include "pipeline/unit_tests.h"

namespace docferry::pipeline {

void SayTestsNotRun(const PipelineConfig& config, PipelineResult& result, std::string why, ui::Printer& printer) {
  if (config.TestPatterns.empty() || result.Cancelled) return;
  // An earlier stage may have said why already (a watch cycle whose tree lost its test classes).
  if (result.TestsNotRunBecause.empty()) result.TestsNotRunBecause = std::move(why);
  printer.Out(fmt::format("\n⚠️  No test ran: {}.\n", printer.ForOut(result.TestsNotRunBecause)),
              ui::OutKind::Essential);
}

std::optional<Error> RunTestsAfterCompile(const PipelineConfig& config, const std::optional<Error>& compileFailure,
                                          PipelineResult& result, ui::Printer& printer) {
  if (config.TestPatterns.empty() || result.Cancelled) return std::nullopt;
  if (!result.TestsNotRunBecause.empty() || !result.FailedUploads.empty() || compileFailure) {
    SayTestsNotRun(config, result, compileFailure ? "the compile failed" : "uploads failed", printer);
    return std::nullopt;
  }
  auto outcome =
      std::make_shared<UnitTestOutcome>(RunUnitTests(config, result.TestClasses, config.TestTimeout, printer));
  result.Tests = outcome;
  if (outcome->Cancelled) {
    result.Cancelled = true;
    return std::nullopt;
  }
  return outcome->Failure;
}

Result<std::vector<std::string>> ChooseTestClasses(const PipelineConfig& config,
                                                   const std::vector<scanner::FileItem>& tree, PipelineResult& result) {
  if (config.TestPatterns.empty()) return std::vector<std::string>{};
  auto classes = SelectTestClasses(tree, config.TestPatterns);
  if (classes)
    result.TestClasses = *classes;
  else
    result.TestsNotRunBecause = classes.error().message();
  return classes;
}

}  // namespace docferry::pipeline
