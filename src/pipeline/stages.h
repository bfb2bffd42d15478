// The stages of a run that live in their own files.
#pragma once

#include <vector>

#include "pipeline/pipeline.h"

namespace docferry::pipeline {

// Walks the local folder (Directory) for sources; with Verbose, names on standard error what
// the walk passed over.
Result<std::vector<scanner::FileItem>> GatherFromFolder(const PipelineConfig& config, ui::Printer& printer);

// Lists the GitLab project's tree, downloads every ObjectScript file and names it.
Result<std::vector<scanner::FileItem>> GatherFromGitLab(const PipelineConfig& config, ui::Printer& printer);

// Checks the server, uploads every gathered file (with SkipUnchanged, only those that differ
// from the server's copies), reports each outcome and compiles.
RunOutcome Deliver(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer);

}  // namespace docferry::pipeline
