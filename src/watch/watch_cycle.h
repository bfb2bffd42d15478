// One cycle of the watch: after a burst of changes (or when failed documents are due again),
// the checks before upload on the whole tree, then the run's own delivery for the pending
// documents: compare with the server's copies, upload through the bounded pool, compile with
// the compile flags plus "b".
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "watch/source_tree.h"

namespace docferry::watch {

enum class CycleVerdict {
  Delivered,  // everything pending reached the server (a compile may still report errors)
  Blocked,    // the checks before upload found a problem: nothing sent until the files change
  Failed,     // the server could not be reached, or an upload or the compile request failed
  Cancelled,  // Ctrl-C or SIGTERM
};

struct CycleOutcome {
  CycleVerdict Verdict = CycleVerdict::Delivered;
  std::set<std::string> Pending;  // files (relative paths) to deliver again
  // What became of the documents, for the session's report; null when nothing was attempted.
  std::unique_ptr<pipeline::PipelineResult> Result;
  size_t Uploads = 0;
  std::string Summary;  // a few words for the status line: "1 uploaded, compiled"
};

// Delivers the files `pending` names (those still in the tree), with `tree` as the whole tree
// for the checks. `gone` lists documents the tree no longer gives (already announced).
CycleOutcome RunCycle(const pipeline::PipelineConfig& config, const SourceTree& tree,
                      const std::set<std::string>& pending, ui::Printer& printer);

// For the report: every document of a cycle that could not reach the server failed with `why`.
void MarkAllFailed(pipeline::PipelineResult& result, const std::string& why);

// Reads a cycle's (or the first sync's) result: which files stay pending and whether it failed.
// `outcome.result` must be set; `error` is what the delivery returned.
void JudgeDelivery(pipeline::RunEnding ending, const std::optional<Error>& error, CycleOutcome& outcome);

}  // namespace docferry::watch
