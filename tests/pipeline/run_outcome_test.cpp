#include <gtest/gtest.h>

#include "pipeline/pipeline.h"

namespace docferry::pipeline {
namespace {

// The ending of a run is read from what the stage said: a cancel wins over an error, a refusal
// by the checks is told from a failure by the error's kind.
TEST(RunOutcome, TheEndingComesFromTheStageAndTheErrorsKind) {
  struct Case {
    std::optional<Error> error;
    RunEnding otherwise;
    RunEnding expected;
  };
  const Case cases[] = {
      {std::nullopt, RunEnding::Finished, RunEnding::Finished},
      {std::nullopt, RunEnding::DryRun, RunEnding::DryRun},
      {std::nullopt, RunEnding::PlanShown, RunEnding::PlanShown},
      {std::nullopt, RunEnding::Cancelled, RunEnding::Cancelled},
      {Error("compile failed"), RunEnding::Cancelled, RunEnding::Cancelled},
      {Error("compile failed"), RunEnding::PlanShown, RunEnding::Failed},
      {Error("the checks found 1 problem", ErrorSource::LocalFiles, ErrorKind::Refused), RunEnding::Finished,
       RunEnding::Refused},
  };
  for (const Case& c : cases) {
    RunOutcome outcome = EndRunAt(RunStage::Compile, std::make_unique<PipelineResult>(), c.error, c.otherwise);
    EXPECT_EQ(outcome.Ending, c.expected);
    EXPECT_EQ(outcome.Stage, RunStage::Compile);
    EXPECT_EQ(outcome.Error.has_value(), c.error.has_value());
  }
  EXPECT_EQ(EndRunAt(RunStage::Gather, nullptr, Error("no folder")).Ending, RunEnding::Failed);
}

// One decision of mode and source: a pull (even its plan) before a watch, a plan, a dry run;
// the folder before the GitLab project.
TEST(RunOutcome, ModeAndSourceAreDecidedInOnePlace) {
  EXPECT_EQ(ModeOf(true, false, true, false), RunMode::Pull);
  EXPECT_EQ(ModeOf(false, true, false, false), RunMode::Watch);
  EXPECT_EQ(ModeOf(false, false, true, false), RunMode::Plan);
  EXPECT_EQ(ModeOf(false, false, false, true), RunMode::DryRun);
  EXPECT_EQ(ModeOf(false, false, false, false), RunMode::Deploy);
  EXPECT_EQ(SourceOf("src", "g/p", true), SourceKind::Folder);
  EXPECT_EQ(SourceOf("", "g/p", false), SourceKind::GitLabTree);
  EXPECT_EQ(SourceOf("", "g/p", true), SourceKind::GitLabArchive);
  EXPECT_EQ(SourceOf("", "", true), SourceKind::None);
}

}  // namespace
}  // namespace docferry::pipeline
