/*
 * Turns the comma-separated pattern list of -prune or -pull into a PruneScope and answers whether
 * a document name falls inside one. ParsePruneScope stops at the first pattern it refuses, so a
 * caller gets a whole scope or an error, never part of a list. InScope then tries the kept
 * patterns through MatchesPattern until one matches.
 */
#include "patterns/prune_scope.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/comma_list.h"
#include "util/quote.h"

namespace docferry::patterns {
namespace {

std::unexpected<Error> badScope(std::string_view flag, std::string_view text, const std::string& why) {
  return std::unexpected(Error(fmt::format("invalid value {} for flag -{}: {}", Quote(text), flag, why)));
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<PruneScope> ParsePruneScope(std::string_view text, std::string_view flag) {
  const std::string kExample = fmt::format("for example -{} 'Demo.*.cls,Demo*.mac'", flag);
  PruneScope scope;
  for (std::string_view piece : SplitCommaList(text)) {
    std::string_view pattern = TrimBlanks(piece);
    if (pattern.empty())
      return badScope(flag, text, fmt::format("name the documents this tree owns as a comma-separated list, {}", kExample));
    // Catches "*", "**" and "?*" alike; one other character, as in "*.mac", is enough to pass.
    if (pattern.find_first_not_of("*?") == std::string_view::npos) {
      return badScope(flag, text, fmt::format("the pattern {} matches any document; name the packages or routines this "
                                        "tree owns, {}",
                                        Quote(pattern), kExample));
    }
    // A tree may own a % package (%IPM.*), but never the % documents as a whole.
    if (pattern.front() == '%' && (pattern.size() < 2 || !isLetter(pattern[1]))) {
      // "%", "%*" and "%?PM.*" end here, while "%I*" passes because a letter follows the percent
      // sign.
      return badScope(flag, text, fmt::format("the pattern {} reaches every system document (names starting with %); a "
                                        "tree that owns a % package names it, for example -prune '%IPM.*'",
                                        Quote(pattern)));
    }
    // Stores an own string, so the scope does not depend on the caller's text staying alive.
    scope.Patterns.emplace_back(pattern);
  }
  return scope;
}

bool InScope(const PruneScope& scope, std::string_view name) {
  // A % document is reached only by a pattern that itself starts with %: "*Demo*" must not
  // take %Demo.Sys.cls along.
  const bool percent = name.starts_with('%');
  // An empty scope matches nothing, since any_of over no patterns is false.
  return std::any_of(scope.Patterns.begin(), scope.Patterns.end(), [&](const std::string& pattern) {
    return (!percent || pattern.starts_with('%')) && MatchesPattern(pattern, name);
  });
}

}  // namespace docferry::patterns
