// What one invocation leaves behind for its closing summary and its JSON report: when it ran,
// against what, what became of each document, and how it ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "pipeline/pipeline.h"
#include "watch/watch_loop.h"

namespace docferry::app {

struct RunRecord {
  std::chrono::system_clock::time_point Started;
  std::chrono::milliseconds Duration{0};
  // The run request: what the command line (or the target's docferry.toml entry) asked for. Its
  // owner, the command line, outlives the record; null only for a target that never started.
  const Settings* Request = nullptr;
  // The namespace and compile flags the run used: the request's until the run is prepared, then
  // with the run defaults applied.
  std::string Ns;
  std::string CompileFlags;
  bool Ran = false;  // the pipeline was started
  // Null when the run stopped before it had gathered anything (or never started).
  const pipeline::PipelineResult* Result = nullptr;
  std::optional<std::string> Error;  // the message that ended the run, if one did
  bool Cancelled = false;
  int ExitStatus = 0;
  std::optional<watch::WatchTotals> Watch;  // a watch session's totals (-watch)

  // -plan (also with -pull): the run read the server and changed nothing.
  bool plan() const { return Request != nullptr && Request->Plan; }
  // What the request asked for; a target that never started counts as a deploy of no source.
  pipeline::RunMode mode() const { return Request ? RequestedMode(*Request) : pipeline::RunMode::Deploy; }
  pipeline::SourceKind sourceKind() const {
    return Request ? RequestedSource(*Request) : pipeline::SourceKind::None;
  }
};

struct OutcomeCounts {
  int64_t Uploaded = 0, Unchanged = 0, Failed = 0, Skipped = 0;
  int64_t Added = 0, Changed = 0, ToDelete = 0, Deleted = 0;  // a plan's new, changed, delete; a prune's deleted
  int64_t Refused = 0;  // stopped by the checks before upload
  int64_t Pulled = 0, Kept = 0;  // a pull's written files, and files it left for their local work
  int64_t Drifted = 0;  // documents whose server copy matches no commit (left alone or overwritten)
};

// One record per gathered document: the delivery stage's records, or, when the run stopped
// before delivering (a dry run), every gathered file as never attempted.
std::vector<pipeline::DocumentRecord> DocumentsOf(const pipeline::PipelineResult* result);

OutcomeCounts CountOutcomes(const std::vector<pipeline::DocumentRecord>& documents);

// -plan: the plan a run showed would change something, on the server (or in the folder, for a
// pull): a document to add, change or delete, or one that drifted.
bool PlanWouldChange(const RunRecord& record);

// -plan -detailed-exitcode, as CI jobs read it: a plan that succeeded (status 0) gives 2 when it
// would change something; every other status stays as it is.
int DetailedPlanStatus(const RunRecord& record, int status);

// "uploaded", "unchanged", "failed", "skipped", "new", "changed", "delete", "deleted", "refused",
// "pulled", "kept", "drifted".
std::string_view OutcomeName(pipeline::DocumentOutcome outcome);

}  // namespace docferry::app
