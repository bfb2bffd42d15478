// The test stage: after the compile, runs the test classes the -test patterns chose, when every
// upload succeeded and the compile succeeded or had nothing to do. Otherwise it says why no
// test ran, for the output and the report.
#include <fmt/format.h>

#include "pipeline/stages.h"
#include "pipeline/test_selection.h"
#include "pipeline/unit_tests.h"

namespace docferry::pipeline {

void SayTestsNotRun(const PipelineConfig& config, PipelineResult& result, std::string why, ui::Printer& printer) {
  if (config.TestPatterns.empty()) return;
  // An earlier stage may have said why already (a watch cycle whose tree lost its test classes).
  if (result.Tests.NotRunBecause.empty()) result.Tests.NotRunBecause = std::move(why);
  printer.Out(fmt::format("\n⚠️  No test ran: {}.\n", printer.ForOut(result.Tests.NotRunBecause)),
              ui::OutKind::Essential);
}

StageStep RunTestsAfterCompile(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer) {
  if (config.TestPatterns.empty()) return {};
  if (!result.Tests.NotRunBecause.empty() || !result.FailedUploads.empty()) {
    SayTestsNotRun(config, result, "uploads failed", printer);
    return {};
  }
  auto outcome =
      std::make_shared<UnitTestOutcome>(RunUnitTests(config, result.Tests.Classes, config.TestTimeout, printer));
  result.Tests.Outcome = outcome;
  if (outcome->Cancelled) return std::unexpected(RunEnd::ByCancel());
  if (outcome->Failure) return std::unexpected(*outcome->Failure);
  return {};
}

StageStep ChooseTestClasses(const PipelineConfig& config, const std::vector<scanner::FileItem>& tree,
                            PipelineResult& result) {
  if (config.TestPatterns.empty()) return {};
  auto classes = SelectTestClasses(tree, config.TestPatterns);
  if (!classes) {
    result.Tests.NotRunBecause = classes.error().message();
    return std::unexpected(std::move(classes.error()));
  }
  result.Tests.Classes = std::move(*classes);
  return {};
}

}  // namespace docferry::pipeline
