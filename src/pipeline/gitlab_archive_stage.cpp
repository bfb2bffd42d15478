// Gathering from GitLab in one request: the repository archive of the ref (and sub-path),
// unpacked as it downloads. It gives the same files as reading the tree file by file (same
// repository paths, names and bytes), listed in byte order of their paths, since the archive's
// own order is the server's business. Only the sources are kept; the sub-path is applied here
// too, because servers before GitLab 14.4 ignore it.
#include <fmt/format.h>

#include <algorithm>

#include "kinds/document_kinds.h"
#include "pipeline/stages.h"

namespace docferry::pipeline {
namespace {

// "src/cls/" for "src/cls", "/src/cls/" or "src/cls/"; "" for the whole repository.
std::string folderPrefix(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path.empty() ? "" : std::string(path) + "/";
}

}  // namespace

Result<std::vector<scanner::FileItem>> GatherFromGitLabArchive(const PipelineConfig& config, ui::Printer& printer,
                                                               GatherNotes* notes) {
  printer.Out(fmt::format("🦊 Fetching archive of GitLab Project: {} (ref: {}, path: {})\n", config.GitLabProject,
                          config.GitLabRef, config.GitLabPath));
  printer.Flush();
  ui::Progress& progress = printer.progress();
  progress.Phase("downloading");

  const std::string prefix = folderPrefix(config.GitLabPath);
  // Called on the archive's reader thread; `notes` is read only once GetArchive has returned.
  auto keep = [&](std::string_view path) {
    if (!path.starts_with(prefix)) return false;
    if (kinds::KindOfPath(path) == nullptr) {
      if (notes != nullptr) notes->PassOver(path.substr(prefix.size()));
      return false;
    }
    progress.Advance();
    return true;
  };
  gitlab::ArchiveLimits limits;
  limits.KeptBytes = config.MaxArchiveBytes;
  limits.DownloadBytes = config.MaxArchiveBytes;
  auto archive =
      config.GitLabClient->GetArchive(config.GitLabProject, config.GitLabRef, config.GitLabPath, keep, limits);
  if (!archive) return Fail("failed to fetch GitLab archive", std::move(archive.error()));

  std::sort(archive->begin(), archive->end(),
            [](const gitlab::ArchiveFile& a, const gitlab::ArchiveFile& b) { return a.Path < b.Path; });
  std::vector<scanner::FileItem> files;
  files.reserve(archive->size());
  for (gitlab::ArchiveFile& file : *archive) {
    if (const std::string* glob = ExcludedFromGitLab(config, file.Path, printer)) {
      if (notes != nullptr) notes->UsedExcludes.insert(*glob);
      continue;
    }
    if (config.Verbose)
      printer.Out(fmt::format("  📦 Unpacked {} ({} bytes)\n", printer.ForOut(file.Path), file.Bytes.size()));
    files.push_back(scanner::MakeFileItem(std::move(file.Path), std::move(file.Bytes), config.Encoding));
  }
  printer.Flush();
  return files;
}

}  // namespace docferry::pipeline
