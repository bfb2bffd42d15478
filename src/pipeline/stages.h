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

// True when -exclude leaves out the repository file at `path` (matched below GitLabPath); with
// Verbose, says so on standard error.
bool ExcludedFromGitLab(const PipelineConfig& config, const std::string& path, ui::Printer& printer);

// Fetches the server's information, prints which server answered (recording its version in
// `result`), and checks that the server has the run's namespace.
Result<void> ConnectToServer(const PipelineConfig& config, PipelineResult& result, ui::Printer& printer);
// The same from one download of the repository archive, listed in byte order of the paths.
Result<std::vector<scanner::FileItem>> GatherFromGitLabArchive(const PipelineConfig& config, ui::Printer& printer);

// Checks the server, uploads every gathered file (with SkipUnchanged, only those that differ
// from the server's copies), reports each outcome and compiles.
RunOutcome Deliver(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer);

// Deliver's steps after the server answered: compare, upload, report and compile. The watch
// calls it for each burst of changes, having checked the server itself.
RunOutcome DeliverToServer(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer);

}  // namespace docferry::pipeline
