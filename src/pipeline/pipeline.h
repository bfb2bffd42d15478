// One synchronisation run: gather the sources (local folder or GitLab), list them, and unless
// this is a dry run, upload them to the IRIS server and have it compile what arrived.
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atelier/client.h"
#include "gitlab/client.h"
#include "pipeline/gather_notes.h"
#include "kinds/web_apps.h"
#include "pipeline/run_mode.h"
#include "pipeline/shared_files.h"
#include "scanner/exclude.h"
#include "scanner/file_item.h"
#include "ui/printer.h"
#include "util/error.h"
#include "util/worker_pool.h"  // kMaxUploadWorkers, the cap on -concurrency

namespace docferry::pipeline {

class DeliveredCopies;

// The run defaults. NewPipeline alone applies them to a configuration; the command line shows
// them as its options' defaults.
inline constexpr const char* kDefaultNamespace = atelier::kDefaultNamespace;
inline constexpr const char* kDefaultCompileFlags = atelier::kDefaultCompileFlags;
inline constexpr int64_t kDefaultConcurrency = 4;
// -prune-max's default: a wrong -dir must not be able to wipe a package.
inline constexpr int64_t kDefaultPruneMax = 20;

// What a deploy does when a server copy it would overwrite matches no commit of the repository:
// overwrite it and say so (Warn), or change nothing on the server (Stop).
enum class DriftPolicy { Warn, Stop };

struct PipelineConfig {
  std::shared_ptr<const atelier::Client> AtelierClient;
  std::shared_ptr<const gitlab::Client> GitLabClient;  // empty when no project is named
  std::string Directory;  // takes precedence over every GitLab field when set
  std::string GitLabProject;
  std::string GitLabRef;
  std::string GitLabPath;
  std::string Namespace;
  bool Compile = true;
  std::string CompileFlags;
  int64_t Concurrency = 0;
  bool DryRun = false;
  bool Verbose = false;
  scanner::SourceEncoding Encoding = scanner::SourceEncoding::Utf8;  // of the source files
  // Upload only documents whose text differs from the server's copy, and compile those plus
  // any unchanged document the server has not compiled.
  bool SkipUnchanged = false;
  // Bounds the whole compile through the server's work queue; 0 means no limit.
  std::chrono::milliseconds CompileTimeout{0};
  // Read the server and print what a deploy would change (new, changed, to delete), changing nothing.
  bool Plan = false;
  // Print a unified diff of every changed document (with Plan or SkipUnchanged); coloured when
  // DiffColour says standard output is a terminal.
  bool Diff = false;
  bool DiffColour = false;
  // Delete the namespace's documents that match one of these patterns and are not in the tree,
  // after every upload succeeded; none: no prune. At most PruneMax, or the run changes nothing.
  std::vector<std::string> PrunePatterns;
  int64_t PruneMax = kDefaultPruneMax;
  // Files left out of the tree by path (-exclude): neither deployed nor pruned.
  scanner::ExcludeRules Exclude;
  // Read symbolic links in the folder that lead to files outside it (refused by default).
  bool AllowOutsideLinks = false;
  // Read the GitLab project from one download of its repository archive.
  bool GitLabArchive = false;
  // The most the archive may download, and the most its source files may come to together.
  uint64_t MaxArchiveBytes = gitlab::kDefaultMaxArchiveBytes;
  // Bring the namespace's documents matching these patterns back into the folder instead of
  // deploying it; none: no pull. With Plan, say what a pull would write, writing nothing.
  std::vector<std::string> PullPatterns;
  // Write over files that hold local work git does not have in HEAD (kept by default).
  bool PullOverwrite = false;
  // Drifted server copies: warned about or a reason to stop. DriftGiven: -drift was named, which
  // makes the run read the server's copies even without SkipUnchanged.
  DriftPolicy Drift = DriftPolicy::Warn;
  bool DriftGiven = false;
  // A watch's memory of its own uploads: a server copy it uploaded itself is not drift. Null
  // outside a watch's cycles.
  const DeliveredCopies* Delivered = nullptr;
  // Run the tree's test classes whose names match these patterns after the compile; none: no
  // tests. TestTimeout bounds the whole test run (0: no limit).
  std::vector<std::string> TestPatterns;
  std::chrono::milliseconds TestTimeout{0};
  // The web applications whose files the tree holds (-web-app); the kinds table knows them too.
  std::vector<kinds::WebApp> WebApps;

  // The mode and the source these fields describe (a watch's cycles are deploys).
  RunMode Mode() const { return ModeOf(!PullPatterns.empty(), false, Plan, DryRun); }
  SourceKind Source() const { return SourceOf(Directory, GitLabProject, GitLabArchive); }
};

struct UnitTestOutcome;  // unit_tests.h

// The tests' part of a run's result: the test classes the patterns chose, what their run brought
// back (null: no test ran), and why none ran when they were asked for but not run.
struct TestsResult {
  std::vector<std::string> Classes;
  std::shared_ptr<const UnitTestOutcome> Outcome;
  std::string NotRunBecause;
};

// What became of one gathered file; the run's report and closing summary are made from these.
// New, Changed and Delete are what a plan says a deploy would do; Deleted is a document a prune
// removed (Failed, with Error, when the server refused). Refused: the checks before upload found a
// problem with it, and nothing was sent (for a pull: it could not be written). Pulled: a pull
// wrote the server's copy into the file; Kept: a pull left the file alone because it holds
// local work. Drifted: the server's copy matches no commit of the repository, and the run left
// it alone (a plan, or -drift stop).
enum class DocumentOutcome {
  Skipped, Uploaded, Unchanged, Failed, New, Changed, Delete, Deleted, Refused, Pulled, Kept, Drifted
};

struct DocumentRecord {
  std::string RelPath;  // relative to the folder, or the repository path; "" for a pruned document
  std::string DocName;
  DocumentOutcome Outcome = DocumentOutcome::Skipped;  // Skipped: never attempted
  std::optional<std::string> Error;                    // the failure's message
  int64_t Millis = 0;                                  // time its request(s) took
  bool Drifted = false;  // its server copy matched no commit of the repository
};

// The compile request of a run, for the report: what was asked and what the server answered.
struct CompileRecord {
  bool Requested = false;                // a compile request was sent
  std::string Flags;                     // the flags it carried
  bool Ok = false;                       // answered, and its status listed no errors
  std::vector<nlohmann::json> Errors;    // the status errors, as the server listed them
  int64_t Millis = 0;                    // time the request took
  std::vector<std::string> Console;      // the console lines the server sent back
  std::optional<Error> Failure;          // why the compile failed, when it did
};

struct PipelineResult {
  SharedFiles ScannedFiles;  // shared with every other deployment of the same sources
  // One record per listed file, in listing order; the delivery stage fills in the outcomes.
  std::vector<DocumentRecord> Documents;
  std::vector<std::string> UploadedDocs;         // in completion order
  std::map<std::string, Error> FailedUploads;    // by document name
  CompileRecord Compile;
  std::map<std::string, Error> FailedDeletions;  // by document name: the prune's failures
  // What the server said about itself, once it answered.
  std::optional<std::string> ServerVersion;
  // The HTTP status of a server-information request that was answered with an error (401, 404,
  // ...); 0 when it succeeded or got no answer.
  long ServerInfoStatus = 0;
  // A pull's documents that were not written: kept for their local work, or refused.
  size_t PullNotWritten = 0;
  // The files of other kinds that the gathering passed over.
  PassedOverCounts PassedOver;
  TestsResult Tests;
};

// The stages of a run, in order (pipeline/stages.h); a pull goes from Connect to Pull.
enum class RunStage { Gather, List, Check, Connect, Plan, Apply, Compile, Test, Pull };

// Why a run ended where it did: it went through every stage (Finished), a stage failed, the
// checks before upload refused the sources, a signal cancelled it, or it stopped as asked after
// listing (DryRun) or after showing the plan (PlanShown).
enum class RunEnding { Finished, Failed, Refused, Cancelled, DryRun, PlanShown };

// A run hands back a result, an error, or both (every upload failed, or compilation failed), and
// which stage ended it and why.
struct RunOutcome {
  std::unique_ptr<PipelineResult> Result;
  std::optional<docferry::Error> Error;
  RunStage Stage = RunStage::Test;
  RunEnding Ending = RunEnding::Finished;
};

// The outcome of a run that `stage` ended with `error` (or none): a stage that a signal stopped
// (its message printed) says Cancelled as `otherwise`, which wins over an error; else the
// ending is Refused or Failed with an error, `otherwise` without one.
RunOutcome EndRunAt(RunStage stage, std::unique_ptr<PipelineResult> result, std::optional<Error> error,
                    RunEnding otherwise = RunEnding::Finished);

// The gathered files of a run, listed and checked: what a deploy sends to a server. Copies share
// the files, so one gathering serves every server it is deployed to.
struct Sources {
  SharedFiles Files;
  PassedOverCounts PassedOver;  // the files of other kinds the gathering passed over
};

// The first half of a run: gather the files (folder or GitLab), list them and check them.
// Gives the sources to deploy, or the run's outcome when it ends here (nothing found, a
// check failed, a dry run).
std::expected<Sources, RunOutcome> GatherSources(const PipelineConfig& config, ui::Printer& printer);

// The second half: connect to the server, make the plan, then print it (-plan) or apply it,
// compile, and run the tests (-test). Sources gathered once may be deployed to several servers,
// one call each, at the same time from several threads.
RunOutcome DeployTo(const PipelineConfig& config, const Sources& sources, ui::Printer& printer);

struct Pipeline {
  PipelineConfig Config;

  // Prints the run's progress through `printer`; never reads input, never ends the process.
  RunOutcome Run(ui::Printer& printer) const;
};

// The one place the run defaults are applied: an empty namespace becomes kDefaultNamespace,
// empty compile flags kDefaultCompileFlags, a concurrency of 0 or less kDefaultConcurrency.
std::unique_ptr<Pipeline> NewPipeline(PipelineConfig config);

}  // namespace docferry::pipeline
