// The reading step of a plan (-skip-unchanged, -plan): reads the server's copies of the
// gathered documents in batches, through the same bounded pool as the uploads, and judges
// each against its file. Each item of an answer is judged as soon as it is decoded and then
// dropped, so the server's copies are never all held at once; only the answers in flight are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "compare/unchanged_check.h"
#include "pipeline/pipeline.h"

namespace docferry::pipeline {

// A batch holds at most `names` documents and, past its first document, at most `bytes` of
// local text, so that one answer stays about a MB even for large files (the server's copy of an
// unchanged document is about as long as the local one). Measured with bench/incremental_bench.sh
// (2,000 documents of about 3 KB, four reads in flight): 100 to 400 names a batch read them in
// about the same time, 200 a little faster than the rest, 50 took half as long again and 25
// three times as long.
struct BatchLimits {
  size_t Names = 200;
  size_t Bytes = 1024 * 1024;
};

// Groups the files (by index) into batches, in listing order.
std::vector<std::vector<size_t>> PlanBatches(const std::vector<scanner::FileItem>& files, BatchLimits limits = {});
// The same, from the files' sizes in bytes.
std::vector<std::vector<size_t>> PlanBatchesBySize(const std::vector<size_t>& sizes, BatchLimits limits = {});

// The judgement of every file against the server's copy (one read per batch, through the worker
// pool). The one comparison behind -skip-unchanged and -plan, so that a plan and the deploy
// after it agree.
struct Comparison {
  std::vector<std::optional<compare::Judgement>> Judged;  // per file; nothing when its batch was not read
  std::vector<int64_t> Millis;                   // per file: the time of its batch's read
  std::optional<Error> Failure;                  // a read failed (the rest were not asked)
  bool Cancelled = false;                        // Ctrl-C or SIGTERM arrived while reading
};
// `keepDiffering`: the judgements of changed documents keep the server's lines.
Comparison CompareWithServerCopies(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                                   ui::Printer& printer, BatchLimits limits = {}, bool keepDiffering = false);

}  // namespace docferry::pipeline
