#include "patterns/name_pattern.h"

#include "util/utf8.h"

namespace docferry::patterns {
namespace {

// Bytes of the unit that starts at text[pos].
size_t unitLength(std::string_view text, size_t pos, WildcardUnit unit) {
  if (unit == WildcardUnit::Byte) return 1;
  char32_t ignored;
  size_t length = DecodeUtf8(text, pos, ignored);
  return length == 0 ? 1 : length;
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view text, WildcardUnit unit) {
  // The classic one-star backtrack: on a mismatch, let the last "*" swallow one more unit.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += unitLength(text, n, unit);
    } else if (p < pattern.size() && pattern[p] == text[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      starN += unitLength(text, starN, unit);
      n = starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size() && n == text.size();
}

}  // namespace docferry::patterns
