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

StageStep RunTestsAfterCompile(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer) {
  if (config.TestPatterns.empty() || result.Cancelled) return {};
  if (!result.TestsNotRunBecause.empty() || !result.FailedUploads.empty()) {
    SayTestsNotRun(config, result, "uploads failed", printer);
    return {};
  }
  auto outcome =
      std::make_shared<UnitTestOutcome>(RunUnitTests(config, result.TestClasses, config.TestTimeout, printer));
  result.Tests = outcome;
  if (outcome->Cancelled) {
    result.Cancelled = true;
    return std::unexpected(RunEnd{});
  }
  if (outcome->Failure) return std::unexpected(*outcome->Failure);
  return {};
}

StageStep ChooseTestClasses(const PipelineConfig& config, const std::vector<scanner::FileItem>& tree,
                            PipelineResult& result) {
  if (config.TestPatterns.empty()) return {};
  auto classes = SelectTestClasses(tree, config.TestPatterns);
  if (!classes) {
    result.TestsNotRunBecause = classes.error().message();
    return std::unexpected(std::move(classes.error()));
  }
  result.TestClasses = std::move(*classes);
  return {};
}

}  // namespace docferry::pipeline
