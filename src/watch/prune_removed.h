// What the watch does on the server with a document whose file left the tree. Deleting is
// opt-in and scoped (-prune PATTERNS), with the same rules and limits as a pruning run.
#pragma once

#include <vector>

#include "pipeline/pipeline.h"
#include "watch/source_tree.h"

namespace docferry::watch {

// NOT WIRED YET: the scoped deletion of a pruning run is not on this branch, so this deletes
// nothing and the cycle's output says the documents stay on the server.
void PruneRemoved(const pipeline::PipelineConfig& config, const std::vector<GoneDocument>& gone, ui::Printer& printer);

}  // namespace docferry::watch
