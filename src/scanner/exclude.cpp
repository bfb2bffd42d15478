/*
 * Decides whether a file's path is left out by the -exclude globs. ParseExcludes turns the option
 * texts into a list of globs, and Matching tries them in order against a path. Each test cuts glob
 * and path at the slashes and matches them segment by segment, so a wildcard other than "**"
 * cannot cross a folder boundary.
 */
#include "scanner/exclude.h"

#include <fmt/format.h>

#include "patterns/name_pattern.h"
#include "util/comma_list.h"
#include "util/quote.h"

namespace docferry::scanner {
namespace {

// Empty segments are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty
// segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Glob segments from `g` on against path segments from `p` on; "**" takes zero or more.
bool matchesFrom(const std::vector<std::string_view>& glob, size_t g, const std::vector<std::string_view>& path,
                 size_t p) {
  if (g == glob.size()) return p == path.size();
  if (glob[g] == "**") {
    for (size_t skip = p; skip <= path.size(); ++skip)
      if (matchesFrom(glob, g + 1, path, skip)) return true;
    return false;
  }
  return p < path.size() && patterns::MatchesPattern(glob[g], path[p], patterns::WildcardUnit::Byte) &&
         matchesFrom(glob, g + 1, path, p + 1);
}

}  // namespace

bool MatchesPathGlob(std::string_view glob, std::string_view path) {
  return matchesFrom(segments(glob), 0, segments(path), 0);
}

std::string_view BelowRoot(std::string_view path, std::string_view root) {
  while (root.starts_with('/')) root.remove_prefix(1);
  while (root.ends_with('/')) root.remove_suffix(1);
  // The slash test keeps a root of "src" from cutting into "src2/a.cls", while "src/a.cls" becomes
  // "a.cls".
  if (!root.empty() && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    path.remove_prefix(root.size() + 1);
  return path;
}

const std::string* ExcludeRules::Matching(std::string_view relPath) const {
  for (const std::string& glob : Globs)
    if (MatchesPathGlob(glob, relPath)) return &glob;
  return nullptr;
}

Result<ExcludeRules> ParseExcludes(const std::vector<std::string>& texts) {
  ExcludeRules rules;
  for (const std::string& text : texts) {
    for (std::string_view glob : SplitCommaList(text)) {
      // One prefix is dropped at most, and before the empty test, so "/" alone is refused.
      if (glob.starts_with("./")) glob.remove_prefix(2);
      else if (glob.starts_with('/')) glob.remove_prefix(1);
      if (glob.empty()) {
        return Fail(fmt::format("invalid value {} for flag -exclude: name the files to leave out as comma-separated "
                                "paths below the source folder, for example -exclude 'test/**,build/**'",
                                Quote(text)));
      }
      rules.Globs.emplace_back(glob);
    }
  }
  return rules;
}

}  // namespace docferry::scanner
