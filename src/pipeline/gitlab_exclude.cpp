// -exclude for the two GitLab gatherings: the globs see a repository path as the listing names
// it below -gitlab-path, the way a local scan sees a path below its folder.
#include <fmt/format.h>

#include "pipeline/stages.h"

namespace docferry::pipeline {

const std::string* ExcludedFromGitLab(const PipelineConfig& config, const std::string& path, ui::Printer& printer) {
  if (config.Exclude.empty()) return nullptr;
  const std::string* glob = config.Exclude.Matching(scanner::BelowRoot(path, config.GitLabPath));
  if (glob == nullptr) return nullptr;
  if (config.Verbose) printer.Err(fmt::format("⏭️  Skipped {}: excluded by -exclude '{}'\n", printer.ForErr(path), *glob));
  return glob;
}

}  // namespace docferry::pipeline
