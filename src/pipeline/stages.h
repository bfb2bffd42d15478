// The stages of a run, in the order a run goes through them, each in a file of its own:
// gather -> list -> check -> connect -> plan (prune listing, drift) -> print the plan (-plan) or
// apply it (prune limit, uploads, deletions) -> compile -> test. A pull (-pull) goes the other
// way after the connection: list the namespace, read and write into the folder.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "compare/unchanged_check.h"
#include "pipeline/gather_notes.h"
#include "pipeline/pipeline.h"
#include "pipeline/plan.h"
#include "pipeline/prune_stage.h"

namespace docferry::pipeline {

// Every stage that acts on the run's result has one shape:
//   StageStep Stage(const PipelineConfig&, [what the stage before gave,] PipelineResult&, ui::Printer&)
// It records its own part of the result and lets the run go on, or ends it here: with an error,
// or without one (a cancel; the result tells which). The stages that make a value the next
// stage takes (gather, plan) give it as a Result.
struct RunEnd {
  RunEnd() = default;
  RunEnd(docferry::Error failure) : Error(std::move(failure)) {}  // a stage's failure ends the run
  // A signal stopped the stage, which has said so.
  static RunEnd ByCancel() {
    RunEnd end;
    end.Cancelled = true;
    return end;
  }
  std::optional<docferry::Error> Error;
  bool Cancelled = false;
};
using StageStep = std::expected<void, RunEnd>;

// Gather (folder_stage.cpp): walks the local folder (Directory) for sources; with Verbose,
// names on standard error what the walk passed over. Each gathering notes in `notes` (when
// given) the files it passed over and the -exclude globs that left one out.
Result<std::vector<scanner::FileItem>> GatherFromFolder(const PipelineConfig& config, ui::Printer& printer,
                                                        GatherNotes* notes = nullptr);

// Gather (gitlab_stage.cpp): lists the GitLab project's tree, downloads every ObjectScript file
// and names it.
Result<std::vector<scanner::FileItem>> GatherFromGitLab(const PipelineConfig& config, ui::Printer& printer,
                                                        GatherNotes* notes = nullptr);

// Gather (gitlab_archive_stage.cpp): the same from one download of the repository archive,
// listed in byte order of the paths.
Result<std::vector<scanner::FileItem>> GatherFromGitLabArchive(const PipelineConfig& config, ui::Printer& printer,
                                                               GatherNotes* notes = nullptr);

// The -exclude glob that leaves out the repository file at `path` (matched below GitLabPath),
// or nullptr; with Verbose, says so on standard error.
const std::string* ExcludedFromGitLab(const PipelineConfig& config, const std::string& path, ui::Printer& printer);

// List (list_stage.cpp): takes the gathered files; prints one line per file and the document it
// becomes, written once.
void ListSources(const std::vector<scanner::FileItem>& files, ui::Printer& printer);

// With -v and -web-app: one line on standard error per file of a web application whose extension
// is a source's (a .cls there is static content, not a class).
void NoteWebFilesOfSourceTypes(const std::vector<scanner::FileItem>& files, ui::Printer& printer);

// Check (check_stage.cpp): takes the listed files with their records; runs the checks before
// upload, and ends the run when one finds a problem (the records say which file had it).
StageStep CheckSources(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer);

// Connect (connect_stage.cpp): fetches the server's information, prints which server answered
// (recording its version in `result`), and checks that the server has the run's namespace.
StageStep ConnectToServer(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer);

// With -web-app (web_apps_check.cpp): every application named is one the namespace has; a
// server that cannot tell is said so on standard error, and the run goes on.
StageStep CheckWebApplications(const PipelineConfig& config, ui::Printer& printer);


// Plan, its prune step (prune_stage.cpp): StartPruneListing sends the namespace's listing
// (docnames) beside the reads of the server's copies; ListPruneTargets takes it and chooses what a
// prune of the tree `files` could delete. Fails when the listing fails.
PruneListing StartPruneListing(const PipelineConfig& config);
Result<PruneTargets> ListPruneTargets(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                                      PruneListing listing, ui::Printer& printer);

// Plan, its drift step (drift_stage.cpp): a server copy that differs from the local file is held
// against the repository's history; one that no commit held was changed on the server. Takes the
// gathered files and the comparison's judgements (each changed copy with its server lines); asks
// the folder's git repository (found from -dir upwards) or the GitLab project, and gives the
// verdicts in the plan's documents, changing the action of each drifted one. Fails when -drift
// stop cannot get its answers (no repository, the history unreadable); under warn such a failure
// is said on standard error and drift stays unknown.
Result<void> CheckDrift(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                        const std::vector<std::optional<compare::Judgement>>& judged, Plan& plan, ui::Printer& printer);

// Plan (plan.cpp): takes the checked files after the connection; reads the server's copies when
// the run compares (-plan, -skip-unchanged), lists the namespace with -prune. A deploy names each
// unchanged document as soon as the comparison knows it. Gives the plan; fails when -plan cannot
// be made, or a -prune listing fails. A deploy whose comparison fails otherwise warns and plans
// to upload everything.
Result<Plan> MakePlan(const PipelineConfig& config, const std::vector<scanner::FileItem>& files, ui::Printer& printer);

// Fills the run's document records from the plan: what -plan says of each, or for a deploy the
// documents it leaves unchanged.
void RecordPlan(const PipelineConfig& config, const Plan& plan, PipelineResult& result);

// Print the plan (plan_print.cpp): takes the plan of -plan; prints the prune's warnings, the
// diffs with -diff, one line per document that would change (unchanged ones too with -v) and
// the counts; adds the deletions to the records. Fails when the diffs cannot be read.
StageStep PrintPlan(const PipelineConfig& config, const Plan& plan, PipelineResult& result, ui::Printer& printer);

// Apply (apply_plan.cpp): takes a deploy's plan; holds the prune against -prune-max, shows the
// diffs with -diff, uploads, then deletes what the prune planned once every upload succeeded.
// Records each outcome; ends the run on a cancel, a silent server, or when every upload failed.
StageStep ApplyPlan(const PipelineConfig& config, const Plan& plan, PipelineResult& result, ui::Printer& printer);

// Apply, the prune's steps (prune_stage.cpp). Before any change: fails when more documents would
// be deleted than -prune-max allows, after listing them on standard error.
Result<void> CheckPruneLimit(const PipelineConfig& config, const PruneTargets& targets, ui::Printer& printer);

// After the uploads: when every upload succeeded, deletes the documents of AtMost that sit in
// the namespace's own database, which the server reported for the documents uploaded
// (`uploadedDatabases`) and found unchanged, and records each outcome in the result; warns
// about documents of other databases. Otherwise says why nothing is deleted.
void PruneAfterUploads(const PipelineConfig& config, const PruneTargets& targets,
                       const std::vector<std::string>& uploadedDatabases, PipelineResult& result,
                       ui::Printer& printer);

// Compile (compile_stage.cpp): takes the plan and what applying it uploaded; compiles those
// documents (with dependents when the copies were compared) and the unchanged ones the server
// has not compiled. Ends the run when the compile fails or is cancelled.
StageStep CompileApplied(const PipelineConfig& config, const Plan& plan, PipelineResult& result, ui::Printer& printer);

// Test (test_stage.cpp): ChooseTestClasses records the test classes -test's patterns choose from
// `tree` (the run's files; for a watch cycle, the whole watched tree), ending the run on a
// pattern that matches none; RunTestsAfterCompile runs them after a compile that succeeded (or
// had nothing to do) when every upload succeeded, else says why none ran (SayTestsNotRun, also
// for a deploy that stopped before or in its compile). Ends the run when a test fails.
StageStep ChooseTestClasses(const PipelineConfig& config, const std::vector<scanner::FileItem>& tree,
                            PipelineResult& result);
void SayTestsNotRun(const PipelineConfig& config, PipelineResult& result, std::string why, ui::Printer& printer);
StageStep RunTestsAfterCompile(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer);

// Pull (pull_stage.cpp), the run in the other direction, from the namespace back into the folder:
// scan the tree -> connect -> list the namespace (docnames) and choose what is in scope and in
// its own database -> read the server's copies in batches through the worker pool, each one
// compared with the tree's file and written as soon as it arrives (with -plan: only told)
// -> one line per written document and the counts. Fails (exit 1) when the scan, the
// connection, the listing or a read fails; documents that could not be written or were kept for
// their local work are counted in PullNotWritten.
RunOutcome Pull(const PipelineConfig& config, ui::Printer& printer);

// The stages after the connection: plan, then print it (-plan) or apply it, compile and test.
// A watch cycle calls it for each burst of changes, having checked the server itself.
RunOutcome PlanAndApply(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer);

}  // namespace docferry::pipeline
