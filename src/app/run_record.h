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
  std::chrono::system_clock::time_point started;
  std::chrono::milliseconds duration{0};
  // The run request: what the command line (or the target's docferry.toml entry) asked for. Its
  // owner, the command line, outlives the record; null only for a target that never started.
  const Settings* request = nullptr;
  // The namespace and compile flags the run used: the request's until the run is prepared, then
  // with the run defaults applied.
  std::string ns;
  std::string compileFlags;
  bool ran = false;  // the pipeline was started
  // Null when the run stopped before it had gathered anything (or never started).
  const pipeline::PipelineResult* result = nullptr;
  std::optional<std::string> error;  // the message that ended the run, if one did
  bool cancelled = false;
  int exitStatus = 0;
  std::optional<watch::WatchTotals> watch;  // a watch session's totals (-watch)

  // -plan (also with -pull): the run read the server and changed nothing.
  bool plan() const { return request != nullptr && request->plan; }
  // What the request asked for; a target that never started counts as a deploy of no source.
  pipeline::RunMode mode() const { return request ? RequestedMode(*request) : pipeline::RunMode::Deploy; }
  pipeline::SourceKind sourceKind() const {
    return request ? RequestedSource(*request) : pipeline::SourceKind::None;
  }
};

struct OutcomeCounts {
  int64_t uploaded = 0, unchanged = 0, failed = 0, skipped = 0;
  int64_t added = 0, changed = 0, toDelete = 0, deleted = 0;  // a plan's new, changed, delete; a prune's deleted
  int64_t refused = 0;  // stopped by the checks before upload
  int64_t pulled = 0, kept = 0;  // a pull's written files, and files it left for their local work
  int64_t drifted = 0;  // documents whose server copy matches no commit (left alone or overwritten)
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
