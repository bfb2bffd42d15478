// -pull: the run in the other direction, from the namespace back into the folder:
//   scan the tree -> connect -> list the namespace (docnames) and choose what is in scope and in
//   its own database -> read the server's copies in batches through the worker pool, each one
//   compared with the tree's file and written as soon as it arrives (with -plan: only told)
//   -> one line per written document and the counts.
#pragma once

#include "pipeline/pipeline.h"

namespace docferry::pipeline {

// Fails (exit 1) when the scan, the connection, the listing or a read fails; documents that
// could not be written or were kept for their local work are counted in PullNotWritten.
RunOutcome Pull(const PipelineConfig& config, ui::Printer& printer);

}  // namespace docferry::pipeline
