#include "pipeline/pull_reads.h"

#include <chrono>
#include <functional>
#include <set>

#include "atelier/documents.h"
#include "pipeline/server_copies.h"
#include "util/beside.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

using Decided = std::shared_future<const PullDecision*>;
using Batches = std::vector<std::vector<std::string>>;

// True once the listing failed: nothing is to be judged, nor read any more.
bool nothingToJudge(const Decided& decided) {
  return decided.wait_for(std::chrono::seconds(0)) == std::future_status::ready && decided.get() == nullptr;
}

// `decided` is this call's own copy: each thread waits on the listing through a copy of its own.
PullBatchOutcome pullBatch(const PipelineConfig& config, Decided decided, const std::vector<std::string>& names) {
  const std::set<std::string_view> asked(names.begin(), names.end());
  std::set<size_t> judged;
  PullBatchOutcome outcome;
  auto started = std::chrono::steady_clock::now();
  // Each item is judged and written as soon as it is decoded, then dropped. An answer read a
  // second time hands out its items again: the first decision about each one stands.
  auto read = atelier::ReadDocumentsEach(
      *config.AtelierClient, config.Namespace, names,
      [&](atelier::ServerDocument&& item) {
        const PullDecision* decision = decided.get();  // a read sent beside the listing waits here for it
        if (decision == nullptr || !asked.contains(item.Name)) return;
        auto found = decision->Position.find(item.Name);
        if (found == decision->Position.end() || !judged.insert(found->second).second) return;
        outcome.Documents.emplace_back(found->second, pull::PullOne(*decision->Context, item));
      },
      [] {});
  outcome.Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!read) outcome.Error = std::move(read.error());
  return outcome;
}

Batches inBatches(const std::vector<std::string>& names) {
  const size_t size = BatchLimits{}.Names;
  Batches batches;
  for (size_t i = 0; i < names.size(); i += size)
    batches.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(i),
                         names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), i + size)));
  return batches;
}

// Reads `batches` through the worker pool. One failed read means the rest would most likely fail
// too: `failed` stops the asking.
Result<std::vector<Finished<PullBatchOutcome>>> readBatches(const PipelineConfig& config, const Decided& decided,
                                                          const Batches& batches, std::atomic<bool>& failed,
                                                          ui::Progress& progress) {
  std::function<PullBatchOutcome(size_t)> work = [&](size_t b) {
    PullBatchOutcome outcome = pullBatch(config, decided, batches[b]);
    if (outcome.Error) failed = true;
    progress.Advance(static_cast<int64_t>(outcome.Documents.size()));
    return outcome;
  };
  std::function<bool()> stopping = [&] { return failed || CancelRequested() || nothingToJudge(decided); };
  return RunBounded(batches.size(), PoolSize(config.Concurrency, batches.size()), work, stopping);
}

void place(std::vector<Finished<PullBatchOutcome>>& finished, ReadCopies& copies) {
  for (Finished<PullBatchOutcome>& done : finished) {
    for (auto& [index, document] : done.Value.Documents) {
      if (copies.Pulled[index]) continue;
      copies.Pulled[index] = std::move(document);
      copies.Millis[index] = done.Value.Millis;
    }
  }
}

}  // namespace

PullReads::PullReads(const PipelineConfig& config, std::vector<std::string> ahead, ui::Progress& progress)
    : config_(config), progress_(progress), aheadBatches_(inBatches(ahead)), decided_(deciding_.get_future().share()) {
  if (aheadBatches_.empty()) return;
  ahead_ = StartBeside<Result<std::vector<Finished<PullBatchOutcome>>>>(
      [this] { return readBatches(config_, decided_, aheadBatches_, aheadFailed_, progress_); });
}

PullReads::~PullReads() {
  if (!decisionGiven_) deciding_.set_value(nullptr);
  if (ahead_.valid()) ahead_.wait();
}

Result<ReadCopies> PullReads::Finish(const PullDecision& decision) {
  deciding_.set_value(&decision);
  decisionGiven_ = true;
  const std::vector<std::string>& names = *decision.Names;
  ReadCopies copies{std::vector<std::optional<pull::PulledDocument>>(names.size()),
                    std::vector<int64_t>(names.size(), 0)};
  // A read ahead that failed only leaves its names to be read again below, where a failure counts.
  if (ahead_.valid()) {
    if (auto finished = ahead_.get()) place(*finished, copies);
  }
  std::vector<std::string> rest;
  for (size_t i = 0; i < names.size(); ++i)
    if (!copies.Pulled[i]) rest.push_back(names[i]);
  if (rest.empty()) return copies;
  if (CancelRequested()) {
    copies.Stopped = true;
    return copies;
  }
  const Batches batches = inBatches(rest);
  std::atomic<bool> failed{false};
  auto finished = readBatches(config_, decided_, batches, failed, progress_);
  if (!finished) return std::unexpected(std::move(finished.error()));
  copies.Stopped = finished->size() < batches.size();
  for (const Finished<PullBatchOutcome>& done : *finished)
    if (done.Value.Error && !copies.Failure) copies.Failure = done.Value.Error;
  place(*finished, copies);
  return copies;
}

}  // namespace docferry::pipeline
