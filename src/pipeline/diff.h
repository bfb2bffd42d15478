// Unified diffs of the server's text of a document against the local one, laid out as
// `diff -u` lays them out (three lines of context, "@@ -a,b +c,d @@" hunks), so that a
// reviewer reads them the way they read any patch. The edit script comes from dtl (Wu, Manber
// and Myers' O(NP) algorithm), which stays fast on long classes with few changes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/pipeline.h"

namespace docferry::pipeline {

// The hunks of a unified diff from `before` to `after` (no header lines), each line ending in
// "\n"; empty when the two are equal. On a terminal (`colour`), removed lines are red, added
// lines green and hunk headers cyan.
std::string UnifiedHunks(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after,
                         bool colour = false, size_t context = 3);

// A whole diff: "--- BEFORE\n+++ AFTER\n" and the hunks.
std::string UnifiedDiff(std::string_view beforeLabel, std::string_view afterLabel,
                        const std::vector<std::string_view>& before, const std::vector<std::string_view>& after,
                        bool colour = false);

// UnifiedDiff when the texts are close enough for a diff to be of use; past that (every line
// changed, say), the two labels and one line that says the diff is too large, with the line
// counts. Nullopt when a cancel arrived while it was working.
std::optional<std::string> BoundedDiff(std::string_view beforeLabel, std::string_view afterLabel,
                                       const std::vector<std::string_view>& before,
                                       const std::vector<std::string_view>& after, bool colour = false);

// Reads the server's copies of the files at `indices` (in batches, through the worker pool) and
// prints one diff per file that differs, each batch's as soon as it and those before it are made, "--- server/NAME" against "+++ local/PATH"; a file the
// server does not have shows as all added. Then one line per document of `deletions`. Empty
// lines at the end of either text are left out, as the comparison ignores them. Fails when a
// read fails.
Result<void> ShowDiffs(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                       const std::vector<size_t>& indices, const std::vector<std::string>& deletions,
                       ui::Printer& printer);

}  // namespace docferry::pipeline
