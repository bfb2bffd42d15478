// What the watch does on the server with a document whose file left the tree. Deleting is
// opt-in and scoped (-prune PATTERNS) with the rules and limits of a pruning run: only in
// scope, only in the namespace's own database, never more than -prune-max at once, and only
// when every upload of the cycle succeeded.
#pragma once

#include <optional>
#include <vector>

#include "pipeline/prune_stage.h"
#include "watch/source_tree.h"

namespace docferry::watch {

// What a cycle's prune will delete at most, and the databases the server lists for the tree's
// documents (which tell the namespace's own database).
struct GonePrune {
  pipeline::PruneTargets Targets;
  std::vector<std::string> TreeDatabases;
};

// True when -prune is given and `docName` is in its scope.
bool WillPrune(const pipeline::PipelineConfig& config, const std::string& docName);

// Before the cycle changes anything: lists the namespace's documents and chooses, among the
// documents `gone` names, those a prune may delete; fails when that is more than -prune-max
// (the cycle then changes nothing) or the listing fails. Nothing to do: no targets.
Result<std::optional<GonePrune>> PlanPruneOfGone(const pipeline::PipelineConfig& config,
                                                             const SourceTree& tree,
                                                             const std::vector<GoneDocument>& gone,
                                                             ui::Printer& printer);

// After the cycle's uploads: deletes what was planned, unless an upload failed, and records
// each deletion in `result`. The namespace's own database is the one the server lists for the
// tree's documents, all of which this session uploaded or found unchanged.
void PruneGone(const pipeline::PipelineConfig& config, const GonePrune& prune, pipeline::PipelineResult& result,
               ui::Printer& printer);

}  // namespace docferry::watch
