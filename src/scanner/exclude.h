// -exclude: path globs, relative to the source root, naming files that are not sources of the
// tree (tests, build output). "*" and "?" stay within one folder name; "**" stands for any
// number of folders, so "build/**" is everything under build/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace docferry::scanner {

struct ExcludeRules {
  std::vector<std::string> Globs;
  bool empty() const { return Globs.empty(); }
  // The first glob that matches the file at `relPath` ("/" separated), or nullptr.
  const std::string* Matching(std::string_view relPath) const;
};

// Reads each occurrence of -exclude, a comma-separated list of globs; a leading "/" or "./"
// is dropped. Refuses an empty glob; the error's message is the whole option-error text.
Result<ExcludeRules> ParseExcludes(const std::vector<std::string>& texts);

// A repository path as the globs see it: below `root` (a GitLab sub-path), when it lies there.
std::string_view BelowRoot(std::string_view path, std::string_view root);

// True when `path` ("/" separated) matches `glob` as a whole.
bool MatchesPathGlob(std::string_view glob, std::string_view path);

}  // namespace docferry::scanner
