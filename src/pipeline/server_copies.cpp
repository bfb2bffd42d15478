/*
 * Groups files into batches of indexes, reads each batch on a pool worker and puts the judgements
 * back at their files' own positions. Workers report through the failed flag and the progress
 * display, and each returns its own BatchOutcome, so the merge needs no lock once RunBounded has
 * returned. A finished item carries its batch's index, which is what ties a judgement to its file.
 */
#include "pipeline/server_copies.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <set>

#include "atelier/documents.h"
#include "compare/unchanged_check.h"
#include "util/cancel.h"
#include "util/worker_pool.h"

namespace docferry::pipeline {
namespace {

struct BatchOutcome {
  std::vector<compare::Judgement> Judgements;  // one per file of the batch, in the batch's order
  std::optional<docferry::Error> Error;
  int64_t Millis = 0;
};

BatchOutcome readAndJudge(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                          const std::vector<size_t>& batch, bool keepDiffering) {
  std::vector<const scanner::FileItem*> members;
  std::vector<std::string> names;
  std::set<std::string_view> asked;
  size_t localTextBytes = 0;
  for (size_t index : batch) {
    members.push_back(&files[index]);
    localTextBytes += files[index].RawBytes.size();
    // Two files with one document name cause a single request, while both stay in members: names
    // A, B, A give three members and two names. The set's views point into `files`, which outlives
    // it.
    if (asked.insert(files[index].DocName).second) names.push_back(files[index].DocName);
  }
  BatchOutcome outcome;
  compare::BatchJudge judge(std::move(members), keepDiffering);
  auto started = std::chrono::steady_clock::now();
  // Each item is compared as soon as it is decoded, then dropped.
  auto read = atelier::ReadDocumentsEach(
      *config.AtelierClient, config.Namespace, names, [&](atelier::ServerDocument&& item) { judge.Add(item); },
      [&] { judge.Restart(); }, localTextBytes);
  outcome.Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // After a failed read Judgements stays empty, so even files already compared in this batch end
  // up without a judgement.
  if (!read)
    outcome.Error = std::move(read.error());
  else
    outcome.Judgements = judge.Finish();
  return outcome;
}

}  // namespace

std::vector<std::vector<size_t>> PlanBatches(const std::vector<scanner::FileItem>& files, BatchLimits limits) {
  std::vector<size_t> sizes;
  sizes.reserve(files.size());
  for (const scanner::FileItem& file : files) sizes.push_back(file.RawBytes.size());
  return PlanBatchesBySize(sizes, limits);
}

std::vector<std::vector<size_t>> PlanBatchesBySize(const std::vector<size_t>& sizes, BatchLimits limits) {
  std::vector<std::vector<size_t>> batches;
  size_t bytes = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    size_t size = sizes[i];
    // Testing for empty first protects back(). With a limit of 1000 bytes, sizes 600, 300, 200
    // give {0,1} and {2}, as 900 fits and 1100 does not. A file above the limit still gets a
    // batch, and the next file opens another.
    if (batches.empty() || batches.back().size() >= limits.Names || bytes + size > limits.Bytes) {
      batches.emplace_back();
      bytes = 0;
    }
    batches.back().push_back(i);
    bytes += size;
  }
  return batches;
}

Comparison CompareWithServerCopies(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                                   ui::Printer& printer, BatchLimits limits, bool keepDiffering) {
  const std::vector<std::vector<size_t>> batches = PlanBatches(files, limits);
  ui::Progress& progress = printer.progress();
  progress.Phase("checking", static_cast<int64_t>(files.size()));
  std::atomic<bool> failed{false};
  std::function<BatchOutcome(size_t)> work = [&](size_t b) {
    BatchOutcome outcome = readAndJudge(config, files, batches[b], keepDiffering);
    if (outcome.Error) failed = true;
    progress.Advance(static_cast<int64_t>(batches[b].size()));
    return outcome;
  };
  // One failed read means the rest would most likely fail too: stop asking.
  std::function<bool()> stopping = [&] { return failed || CancelRequested(); };
  auto finished = RunBounded(batches.size(), PoolSize(config.Concurrency, batches.size()), work, stopping);

  Comparison comparison;
  // Every file has its slot beforehand, so batches may finish in any order and unread files keep
  // an empty one.
  comparison.Judged.resize(files.size());
  comparison.Millis.resize(files.size(), 0);
  if (!finished) {
    comparison.Failure = std::move(finished.error());
    return comparison;
  }
  for (Finished<BatchOutcome>& done : *finished) {
    // The first failure met is kept, and judgements from the batches that succeeded are still
    // stored.
    if (done.Value.Error && !comparison.Failure) comparison.Failure = *done.Value.Error;
    for (size_t k = 0; k < done.Value.Judgements.size(); ++k) {
      // With batches {0,1} and {2}, Index 1 and k 0 lead to file 2.
      comparison.Judged[batches[done.Index][k]] = std::move(done.Value.Judgements[k]);
      comparison.Millis[batches[done.Index][k]] = done.Value.Millis;
    }
  }
  // A failure takes precedence, and a signal that came after the last batch was read does not
  // count as a cancel.
  comparison.Cancelled = !comparison.Failure && CancelRequested() && finished->size() < batches.size();
  return comparison;
}

}  // namespace docferry::pipeline
