#include "compare/text_diff.h"

#include <fmt/format.h>

#include <algorithm>

#include <dtl/dtl.hpp>

#include "compare/edit_bound.h"

namespace docferry::compare {
namespace {

constexpr std::string_view kRed = "\x1b[31m", kGreen = "\x1b[32m", kCyan = "\x1b[36m", kReset = "\x1b[0m";

// One line of the edit script: ' ', '-' or '+', and the line.
struct Edit {
  char Mark;
  std::string_view Text;
};

std::vector<Edit> editScript(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after) {
  // Deletions first within each change, as diff -u prints them.
  dtl::Diff<std::string_view, std::vector<std::string_view>> diff(before, after, true);
  diff.compose();
  std::vector<Edit> script;
  for (const auto& [text, info] : diff.getSes().getSequence()) {
    char mark = info.type == dtl::SES_ADD ? '+' : info.type == dtl::SES_DELETE ? '-' : ' ';
    script.push_back(Edit{mark, text});
  }
  return script;
}

// "-a,b" as diff -u writes a range: the count is left out when it is 1, and an empty range
// names the line before it.
std::string range(size_t first, size_t count) {
  if (count == 1) return fmt::format("{}", first + 1);
  return fmt::format("{},{}", count == 0 ? first : first + 1, count);
}

}  // namespace

std::string UnifiedHunks(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after,
                         bool colour, size_t context) {
  const std::vector<Edit> script = editScript(before, after);
  std::string out;
  size_t i = 0;
  // Positions in `before` and `after` of script[i].
  size_t beforeAt = 0, afterAt = 0;
  auto advance = [&](size_t to) {
    for (; i < to; ++i) {
      if (script[i].Mark != '+') ++beforeAt;
      if (script[i].Mark != '-') ++afterAt;
    }
  };
  while (true) {
    size_t firstChange = i;
    while (firstChange < script.size() && script[firstChange].Mark == ' ') ++firstChange;
    if (firstChange == script.size()) break;
    // A hunk starts `context` lines before its first change and runs on while the next change
    // comes within 2 * context common lines.
    size_t start = firstChange >= i + context ? firstChange - context : i;
    size_t end = firstChange;
    while (true) {
      while (end < script.size() && script[end].Mark != ' ') ++end;
      size_t next = end;
      while (next < script.size() && script[next].Mark == ' ') ++next;
      if (next == script.size() || next - end > 2 * context) {
        end = std::min(script.size(), end + context);
        break;
      }
      end = next;
    }
    advance(start);
    size_t removed = 0, added = 0;
    for (size_t k = start; k < end; ++k) {
      removed += script[k].Mark != '+';
      added += script[k].Mark != '-';
    }
    std::string header = fmt::format("@@ -{} +{} @@", range(beforeAt, removed), range(afterAt, added));
    if (colour) header = fmt::format("{}{}{}", kCyan, header, kReset);
    out += header + "\n";
    for (size_t k = start; k < end; ++k) {
      const Edit& edit = script[k];
      if (colour && edit.Mark != ' ') {
        fmt::format_to(std::back_inserter(out), "{}{}{}{}\n", edit.Mark == '-' ? kRed : kGreen, edit.Mark, edit.Text,
                       kReset);
      } else {
        fmt::format_to(std::back_inserter(out), "{}{}\n", edit.Mark, edit.Text);
      }
    }
    advance(end);
  }
  return out;
}

std::string UnifiedDiff(std::string_view beforeLabel, std::string_view afterLabel,
                        const std::vector<std::string_view>& before, const std::vector<std::string_view>& after,
                        bool colour) {
  std::string hunks = UnifiedHunks(before, after, colour);
  if (hunks.empty()) return hunks;
  return fmt::format("--- {}\n+++ {}\n", beforeLabel, afterLabel) + hunks;
}

namespace {

// The most edits a diff of `lines` lines in all may take: the search for them costs about
// lines x edits comparisons, kept to a fraction of a second.
size_t editLimit(size_t lines) {
  constexpr size_t kComparisons = 100'000'000, kFewest = 200, kMost = 5000;
  return std::clamp(kComparisons / std::max<size_t>(lines, 1), kFewest, kMost);
}

}  // namespace

std::optional<std::string> BoundedDiff(std::string_view beforeLabel, std::string_view afterLabel,
                                       const std::vector<std::string_view>& before,
                                       const std::vector<std::string_view>& after, bool colour) {
  const size_t limit = editLimit(before.size() + after.size());
  switch (EditsWithin(before, after, limit)) {
    case EditBound::Within:
      return UnifiedDiff(beforeLabel, afterLabel, before, after, colour);
    case EditBound::Beyond:
      return fmt::format("--- {}\n+++ {}\n@@ more than {} lines differ ({} lines on the server, {} local): too large "
                         "to show @@\n",
                         beforeLabel, afterLabel, limit, before.size(), after.size());
    case EditBound::Cancelled:
      break;
  }
  return std::nullopt;
}

}  // namespace docferry::compare
