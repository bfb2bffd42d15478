// The stages of a run, in the order a run goes through them, each in a file of its own:
// gather -> list -> check -> connect -> plan -> print the plan (-plan) or apply it -> compile -> test.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/plan.h"

namespace docferry::pipeline {

// A stage lets the run go on, or ends it here: with an error, or without one (a dry run, a
// cancel; the result tells which).
struct RunEnd {
  std::optional<Error> error;
};
using StageStep = std::expected<void, RunEnd>;

// Gather (folder_stage.cpp): walks the local folder (Directory) for sources; with Verbose,
// names on standard error what the walk passed over.
Result<std::vector<scanner::FileItem>> GatherFromFolder(const PipelineConfig& config, ui::Printer& printer);

// Gather (gitlab_stage.cpp): lists the GitLab project's tree, downloads every ObjectScript file
// and names it.
Result<std::vector<scanner::FileItem>> GatherFromGitLab(const PipelineConfig& config, ui::Printer& printer);

// Gather (gitlab_archive_stage.cpp): the same from one download of the repository archive,
// listed in byte order of the paths.
Result<std::vector<scanner::FileItem>> GatherFromGitLabArchive(const PipelineConfig& config, ui::Printer& printer);

// True when -exclude leaves out the repository file at `path` (matched below GitLabPath); with
// Verbose, says so on standard error.
bool ExcludedFromGitLab(const PipelineConfig& config, const std::string& path, ui::Printer& printer);

// List (list_stage.cpp): takes the gathered files; prints one line per file and the document it
// becomes, written once.
void ListSources(const std::vector<scanner::FileItem>& files, ui::Printer& printer);

// Check (check_stage.cpp): takes the listed files with their records; runs the checks before
// upload, and ends the run when one finds a problem (the records say which file had it).
StageStep CheckSources(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer);

// Connect (connect_stage.cpp): fetches the server's information, prints which server answered
// (recording its version in `result`), and checks that the server has the run's namespace.
Result<void> ConnectToServer(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer);

// Plan (plan.cpp): MakePlan and RecordPlan, declared in plan.h.

// Print the plan (plan_print.cpp): takes the plan of -plan; prints the prune's warnings, the
// diffs with -diff, one line per document that would change (unchanged ones too with -v) and
// the counts; adds the deletions to the records. Fails when the diffs cannot be read.
Result<void> PrintPlan(const PipelineConfig& config, const Plan& plan, PipelineResult& result, ui::Printer& printer);

// Apply (apply_plan.cpp): takes a deploy's plan; holds the prune against -prune-max, shows the
// diffs with -diff, uploads, then deletes what the prune planned once every upload succeeded.
// Records each outcome; ends the run on a cancel, a silent server, or when every upload failed.
StageStep ApplyPlan(const PipelineConfig& config, const Plan& plan, PipelineResult& result, ui::Printer& printer);

// Compile (compile_stage.cpp): takes the plan and what applying it uploaded; compiles those
// documents (with dependents when the copies were compared) and the unchanged ones the server
// has not compiled. Gives the compile's failure.
std::optional<Error> CompileApplied(const PipelineConfig& config, const Plan& plan, PipelineResult& result,
                                    ui::Printer& printer);

// Test (test_stage.cpp): ChooseTestClasses records the test classes -test's patterns choose from
// `tree` (the run's files; for a watch cycle, the whole watched tree), failing on a pattern that matches none; RunTestsAfterCompile runs them when every
// upload and the compile succeeded (or had nothing to do), else says why none ran (SayTestsNotRun,
// also for a deploy that stopped before its compile). Gives the tests' failure.
Result<std::vector<std::string>> ChooseTestClasses(const PipelineConfig& config,
                                                   const std::vector<scanner::FileItem>& tree, PipelineResult& result);
void SayTestsNotRun(const PipelineConfig& config, PipelineResult& result, std::string why, ui::Printer& printer);
std::optional<Error> RunTestsAfterCompile(const PipelineConfig& config, const std::optional<Error>& compileFailure,
                                          PipelineResult& result, ui::Printer& printer);

// The stages after the connection: plan, then print it (-plan) or apply it, compile and test.
// A watch cycle calls it for each burst of changes, having checked the server itself.
RunOutcome PlanAndApply(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer);

}  // namespace docferry::pipeline
