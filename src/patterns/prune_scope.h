// The names of documents a tree owns, as -prune and -pull take them: whole-name patterns, `*`
// any run of characters, `?` exactly one, case-sensitive. A name starting with `%` (a system
// document) is reached only by a pattern that starts with `%` too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "patterns/name_pattern.h"
#include "util/error.h"

namespace docferry::patterns {

// The documents of the namespace that a tree owns.
struct PruneScope {
  std::vector<std::string> Patterns;
  bool empty() const { return Patterns.empty(); }
};

// Reads -prune's comma-separated list. Refuses an empty list or pattern, a pattern of
// wildcards alone (it would own everything) and one starting with `%` but not with `%` and a
// letter (all system documents; `%IPM.*` names a package a tree may own); the error's message
// is the whole option-error text, naming `flag` (-pull reads its list alike).
Result<PruneScope> ParsePruneScope(std::string_view text, std::string_view flag = "prune");

// True when a pattern of the scope matches `name`; a name starting with `%` only counts for a
// pattern that starts with `%` too.
bool InScope(const PruneScope& scope, std::string_view name);

}  // namespace docferry::patterns
