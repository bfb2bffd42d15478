// The one wildcard matcher behind every option that names things by pattern: -prune, -pull,
// -test, -target (document, class and target names) and -exclude (each folder or file name of
// a path). `*` stands for any run, `?` for exactly one; everything else for itself, letter case
// included.
#pragma once

#include <string_view>

namespace docferry::patterns {

// What `?` (and each step of `*`) takes: one character of UTF-8 text for names, one byte for
// the folder and file names of -exclude, which are bytes on disk.
enum class WildcardUnit { Character, Byte };

// True when `text`, as a whole, matches `pattern`.
bool MatchesPattern(std::string_view pattern, std::string_view text, WildcardUnit unit = WildcardUnit::Character);

}  // namespace docferry::patterns
