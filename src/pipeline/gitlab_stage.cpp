// Gathering from GitLab: list the tree, download each ObjectScript file one after another and
// name it exactly as a local scan would. The first failed download ends the stage.
#include <fmt/format.h>

#include <algorithm>

#include "pipeline/stages.h"
#include "scanner/naming.h"

namespace docferry::pipeline {

Result<std::vector<scanner::FileItem>> GatherFromGitLab(const PipelineConfig& config, ui::Printer& printer) {
  printer.Out(fmt::format("🦊 Fetching file tree from GitLab Project: {} (ref: {}, path: {})\n", config.GitLabProject,
                          config.GitLabRef, config.GitLabPath));
  printer.Flush();
  const gitlab::Client& client = *config.GitLabClient;
  ui::Progress& progress = printer.progress();
  progress.Phase("scanning");
  auto tree = client.ListTree(config.GitLabProject, config.GitLabRef, config.GitLabPath);
  if (!tree) return Fail("failed to fetch GitLab tree", std::move(tree.error()));

  auto wanted = [](const gitlab::TreeItem& entry) {
    return entry.Type == "blob" && scanner::IsSupportedFile(entry.Path);
  };
  progress.Phase("downloading", std::count_if(tree->begin(), tree->end(), wanted));
  std::vector<scanner::FileItem> files;
  for (const gitlab::TreeItem& entry : *tree) {
    if (!wanted(entry)) continue;
    if (config.Verbose) {
      printer.Out(fmt::format("  📥 Downloading {}...\n", entry.Path));
      printer.Flush();
    }
    auto bytes = client.GetRawFile(config.GitLabProject, config.GitLabRef, entry.Path);
    if (!bytes) return Fail(fmt::format("failed to download GitLab file {}", entry.Path), std::move(bytes.error()));
    files.push_back(scanner::MakeFileItem(entry.Path, std::move(*bytes), config.Encoding));
    progress.Advance();
  }
  return files;
}

}  // namespace docferry::pipeline
