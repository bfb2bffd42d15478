// -plan: what a deploy would do to the namespace, read from the server without changing it.
#pragma once

#include <memory>

#include "pipeline/pipeline.h"

namespace docferry::pipeline {

// After the connection: compares every document with the server's copy (the same comparison
// as -skip-unchanged), lists the namespace's documents with -prune, shows the diffs with -diff,
// then prints one line per document that would change (new, changed, to delete; unchanged ones
// too with -v) and a closing line with the counts. Sends no PUT, no DELETE and no compile.
// Fails when the plan cannot be made (a read failed).
RunOutcome MakePlan(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer);

}  // namespace docferry::pipeline
