// -diff: the server's copies of the documents a run would change, read in batches and shown as
// unified diffs against the local files (compare/text_diff.h makes each diff).
#pragma once

#include <string>
#include <vector>

#include "pipeline/pipeline.h"

namespace docferry::pipeline {

// Reads the server's copies of the files at `indices` (in batches, through the worker pool) and
// prints one diff per file that differs, each batch's as soon as it and those before it are made, "--- server/NAME" against "+++ local/PATH"; a file the
// server does not have shows as all added. Then one line per document of `deletions`. Empty
// lines at the end of either text are left out, as the comparison ignores them. Fails when a
// read fails.
Result<void> ShowDiffs(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                       const std::vector<size_t>& indices, const std::vector<std::string>& deletions,
                       ui::Printer& printer);

}  // namespace docferry::pipeline
