// Bounds a docferry.toml must keep before the TOML library sees it. The library follows a dotted
// key (`a.b.c = 1`, `[a.b.c]`) one part at a time down its own stack, so a key of some ten
// thousand parts overflows the stack; and it reads a file whole, however large. A real file has
// keys of two or three parts and fits in a few kilobytes, so both bounds sit far above real use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace docferry::config {

inline constexpr size_t kMaxConfigFileBytes = 1024 * 1024;
inline constexpr size_t kMaxKeyParts = 128;

struct BoundsProblem {
  int Line = 0;
  std::string What;
};

// The first place where `text` passes a bound, found by a scan of the bytes (strings and comments
// are passed over, so dots inside them do not count); nothing when it keeps them all. A text longer
// than kMaxConfigFileBytes is reported at the line where it passes the bound.
std::optional<BoundsProblem> FindBoundsProblem(std::string_view text);

}  // namespace docferry::config
