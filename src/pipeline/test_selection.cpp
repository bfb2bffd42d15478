/*
 * Turns the text of the -test flag into patterns, then matches those against the class names found
 * in the scanned tree. Parsing checks only that no piece is blank; whether a pattern hits anything
 * is decided in the second step, which has the tree. Both steps return a Result, so a caller gets
 * a complete list or an error and never a partial selection.
 */
#include "pipeline/test_selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "kinds/document_kinds.h"
#include "patterns/name_pattern.h"
#include "util/comma_list.h"
#include "util/quote.h"

namespace docferry::pipeline {
namespace {

// The class name of a document of the kind that holds the test classes: "Demo.Tests.Math.cls"
// gives "Demo.Tests.Math".
std::optional<std::string_view> className(const scanner::FileItem& item) {
  const kinds::DocumentKind* kind = kinds::KindOfDocName(item.DocName);
  if (kind == nullptr || !kind->HoldsTestClasses) return std::nullopt;
  std::string_view name = kinds::ClassNameOf(item.DocName);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

Result<std::vector<std::string>> ParseTestPatterns(std::string_view text) {
  std::vector<std::string> patterns;
  for (std::string_view piece : SplitCommaList(text)) {
    // Trimming comes before the emptiness test, so a piece made of blanks alone is refused like an
    // empty one.
    std::string_view pattern = TrimBlanks(piece);
    if (pattern.empty()) {
      return Fail(fmt::format("invalid value {} for flag -test: name the test classes as a comma-separated list of "
                              "class-name patterns, for example -test 'Demo.Tests.*'",
                              Quote(text)));
    }
    patterns.emplace_back(pattern);
  }
  return patterns;
}

Result<std::vector<std::string>> SelectTestClasses(const std::vector<scanner::FileItem>& items,
                                                   const std::vector<std::string>& patterns) {
  std::set<std::string, std::less<>> classes;
  std::vector<bool> used(patterns.size(), false);
  for (const scanner::FileItem& item : items) {
    std::optional<std::string_view> name = className(item);
    if (!name) continue;
    // The loop goes on after a match: with 'Demo.*' and 'Demo.Math', the class Demo.Math must mark
    // both as used, or the second would be reported as matching nothing.
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (!patterns::MatchesPattern(patterns[i], *name)) continue;
      used[i] = true;
      // The set drops a class that a second pattern brings again.
      classes.emplace(*name);
    }
  }
  std::vector<std::string> unmatched;
  for (size_t i = 0; i < patterns.size(); ++i)
    if (!used[i]) unmatched.push_back(Quote(patterns[i]));
  if (!unmatched.empty()) {
    return Fail(fmt::format("-test pattern{} {} match{} no class of the tree; patterns are case-sensitive and match "
                            "the whole class name (for example 'Demo.Tests.*')",
                            unmatched.size() > 1 ? "s" : "", fmt::join(unmatched, ", "),
                            unmatched.size() > 1 ? "" : "es"),
                ErrorSource::Option, ErrorKind::Refused);
  }
  return std::vector<std::string>(classes.begin(), classes.end());
}

}  // namespace docferry::pipeline
