// The reads of a pull: the server's copies in batches through the worker pool, each judged and
// written as soon as it is decoded. The tree's own documents in scope, which an up-to-date pull
// reads anyway, are asked for beside the namespace's listing; what a copy is judged by is only
// known once the listing is in, so those reads wait for it before judging. Whatever the listing
// names that they did not bring is read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/pipeline.h"
#include "pull/pull_document.h"
#include "ui/progress.h"
#include "util/worker_pool.h"

namespace docferry::pipeline {

// What the listing decided: the names to read, in the listing's order, and how to judge and
// write the copy of each.
struct PullDecision {
  const std::vector<std::string>* Names = nullptr;
  std::map<std::string_view, size_t> Position;  // of each name in `names`
  const pull::PullContext* Context = nullptr;
};

// The server's copies of the names to read, each judged and written as it arrived; one slot per
// name, empty for a copy that never came.
struct ReadCopies {
  std::vector<std::optional<pull::PulledDocument>> Pulled;
  std::vector<int64_t> Millis;
  std::optional<Error> Failure;  // the first batch that failed
  bool Stopped = false;          // batches were left unasked (a failure or a cancel)
};

// What one batch's read brought: the judged copies by their index in the names to read.
struct PullBatchOutcome {
  std::vector<std::pair<size_t, pull::PulledDocument>> Documents;
  std::optional<docferry::Error> Error;
  int64_t Millis = 0;
};

class PullReads {
 public:
  // Starts reading `ahead` (the tree's documents in scope) at once, on a thread of its own.
  PullReads(const PipelineConfig& config, std::vector<std::string> ahead, ui::Progress& progress);
  PullReads(const PullReads&) = delete;
  PullReads& operator=(const PullReads&) = delete;
  // Without a Finish (the listing failed): nothing read ahead is judged, no further batch is
  // asked, and the reads under way end before this returns.
  ~PullReads();

  // Judges the copies read ahead by `decision`, reads the names they did not bring, and gives
  // every copy. Fails only when no worker could be started. `decision` must outlive the call.
  Result<ReadCopies> Finish(const PullDecision& decision);

 private:
  const PipelineConfig& config_;
  ui::Progress& progress_;
  std::vector<std::vector<std::string>> aheadBatches_;
  std::promise<const PullDecision*> deciding_;
  std::shared_future<const PullDecision*> decided_;
  bool decisionGiven_ = false;
  std::atomic<bool> aheadFailed_{false};
  std::future<Result<std::vector<Finished<PullBatchOutcome>>>> ahead_;
};

}  // namespace docferry::pipeline
