// The stages of a run that live in their own files.
#pragma once

#include <ostream>
#include <vector>

#include "pipeline/pipeline.h"

namespace docferry::pipeline {

// Lists the GitLab project's tree, downloads every ObjectScript file and names it.
Result<std::vector<scanner::FileItem>> GatherFromGitLab(const PipelineConfig& config, std::ostream& out);

// Checks the server, uploads every gathered file, reports each outcome and compiles.
RunOutcome Deliver(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, std::ostream& out);

}  // namespace docferry::pipeline
