// Gathering from GitLab: list the tree (page after page), then download the ObjectScript files
// on a few workers at once and name each exactly as a local scan would. Downloads are handed
// out in tree order, one to each free worker, and the -v line of a file is printed as it is
// handed out, so the output reads as it would for one download at a time. The first failed
// download ends the stage: nothing more is handed out, and what is in flight is discarded.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

#include "kinds/document_kinds.h"
#include "pipeline/stages.h"
#include "util/closable_queue.h"

namespace docferry::pipeline {
namespace {

// What the download workers share with the run's task, which hands out the work.
struct Downloads {
  const PipelineConfig& Config;
  const std::vector<const gitlab::TreeItem*>& Selected;  // in tree order
  ClosableQueue<size_t> HandedOut;                        // indexes into `selected`
  std::counting_semaphore<> FreeWorkers;
  ui::Progress& Progress;
  std::vector<std::optional<scanner::FileItem>> Files;    // one slot per selected entry
  std::atomic<bool> Failed{false};
  std::mutex FailureMutex;
  std::optional<Error> FirstFailure;

  Downloads(const PipelineConfig& c, const std::vector<const gitlab::TreeItem*>& s, size_t workers,
            ui::Progress& p)
      : Config(c), Selected(s), HandedOut(workers), FreeWorkers(static_cast<std::ptrdiff_t>(workers)), Progress(p),
        Files(s.size()) {}

  void fail(Error error) {
    std::lock_guard lock(FailureMutex);
    if (!FirstFailure) FirstFailure = std::move(error);
    Failed = true;
  }
};

void download(Downloads& work, size_t index) {
  // Nothing starts once a download has failed.
  if (work.Failed) return;
  const std::string& path = work.Selected[index]->Path;
  auto bytes = work.Config.GitLabClient->GetRawFile(work.Config.GitLabProject, work.Config.GitLabRef, path);
  if (bytes) {
    work.Files[index] = scanner::MakeFileItem(path, std::move(*bytes), work.Config.Encoding);
    work.Progress.Advance();
  } else {
    work.fail(Error::Wrap(fmt::format("failed to download GitLab file {}", path), std::move(bytes.error())));
  }
}

void downloadWorker(Downloads& work) {
  while (std::optional<size_t> index = work.HandedOut.Pop()) {
    download(work, *index);
    work.FreeWorkers.release();
  }
}

}  // namespace

Result<std::vector<scanner::FileItem>> GatherFromGitLab(const PipelineConfig& config, ui::Printer& printer,
                                                        GatherNotes* notes) {
  printer.Out(fmt::format("🦊 Fetching file tree from GitLab Project: {} (ref: {}, path: {})\n", config.GitLabProject,
                          config.GitLabRef, config.GitLabPath));
  printer.Flush();
  ui::Progress& progress = printer.progress();
  progress.Phase("scanning");
  auto tree = config.GitLabClient->ListTree(config.GitLabProject, config.GitLabRef, config.GitLabPath);
  if (!tree) return Fail("failed to fetch GitLab tree", std::move(tree.error()));

  std::vector<const gitlab::TreeItem*> selected;
  for (const gitlab::TreeItem& entry : *tree) {
    if (entry.Type != "blob") continue;
    if (kinds::KindOfPath(entry.Path) == nullptr) {
      if (notes != nullptr) notes->PassOver(scanner::BelowRoot(entry.Path, config.GitLabPath));
      continue;
    }
    if (const std::string* glob = ExcludedFromGitLab(config, entry.Path, printer)) {
      if (notes != nullptr) notes->UsedExcludes.insert(*glob);
      continue;
    }
    selected.push_back(&entry);
  }
  if (selected.empty()) return std::vector<scanner::FileItem>{};
  progress.Phase("downloading", static_cast<int64_t>(selected.size()));

  const int64_t limit = std::min(config.Concurrency, kMaxUploadWorkers);
  const size_t workerCount = std::min(selected.size(), static_cast<size_t>(std::max<int64_t>(limit, 1)));
  Downloads work(config, selected, workerCount, progress);
  auto announce = [&](size_t index) {
    if (!config.Verbose) return;
    printer.Out(fmt::format("  📥 Downloading {}...\n", printer.ForOut(selected[index]->Path)));
    printer.Flush();
  };
  // One download at a time needs no worker: the run's own task downloads, with no hand-over
  // per file. So it does when the machine has no thread to spare.
  std::vector<std::jthread> workers;
  if (workerCount > 1) {
    workers.reserve(workerCount);
    for (size_t i = 0; i < workerCount; ++i) {
      try {
        workers.emplace_back(downloadWorker, std::ref(work));
      } catch (const std::system_error&) {
        break;  // carry on with the workers that did start
      }
    }
  }

  // A file is handed out only when a worker is free for it, so its line is printed just before
  // its download starts, and no more than one download per worker is ever in progress.
  for (size_t index = 0; index < selected.size() && !work.Failed; ++index) {
    if (workers.empty()) {
      announce(index);
      download(work, index);
      continue;
    }
    work.FreeWorkers.acquire();
    if (work.Failed) break;
    announce(index);
    work.HandedOut.Push(index);
  }
  work.HandedOut.Close();
  workers.clear();  // joins: downloads in flight finish

  if (work.FirstFailure) return std::unexpected(std::move(*work.FirstFailure));
  std::vector<scanner::FileItem> files;
  files.reserve(work.Files.size());
  for (std::optional<scanner::FileItem>& file : work.Files) files.push_back(std::move(*file));
  return files;
}

}  // namespace docferry::pipeline
