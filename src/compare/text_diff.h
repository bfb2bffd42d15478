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

namespace docferry::compare {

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

}  // namespace docferry::compare
