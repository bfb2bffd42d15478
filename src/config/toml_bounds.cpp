#include "config/toml_bounds.h"

#include <fmt/format.h>

#include <algorithm>

namespace docferry::config {
namespace {

// Passes over the string whose opening quote is at `at` and returns where it ends, counting the
// line ends inside it. A single-line string that is not closed ends at the line end (the parser
// refuses it later); basic strings ("...") have escapes, literal ones ('...') do not.
size_t skipString(std::string_view text, size_t at, int& line) {
  const char quote = text[at];
  const std::string closing(3, quote);
  const bool multiLine = text.substr(at, 3) == closing;
  size_t i = at + (multiLine ? 3 : 1);
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      if (!multiLine) return i;
      ++line;
    } else if (c == '\\' && quote == '"') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
      i += 2;
      continue;
    } else if (c == quote && !multiLine) {
      return i + 1;
    } else if (c == quote && text.substr(i, 3) == closing) {
      i += 3;
      for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;  // """a""""
      return i;
    }
    ++i;
  }
  return i;
}

// The line of the first key with more than kMaxKeyParts parts. A key stands on one line, and its
// parts are joined by dots outside strings; = , [ ] { } end it. Values hold a dot at most
// (1.5, a time's fraction), so they never come near the bound.
std::optional<int> lineOfLongKey(std::string_view text) {
  int line = 1;
  size_t dots = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = skipString(text, i, line);
      continue;
    }
    if (c == '#') {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (c == '\n') {
      ++line;
      dots = 0;
    } else if (c == '.') {
      if (++dots >= kMaxKeyParts) return line;
    } else if (c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') {
      dots = 0;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<BoundsProblem> FindBoundsProblem(std::string_view text) {
  if (text.size() > kMaxConfigFileBytes) {
    const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + kMaxConfigFileBytes, '\n'));
    return BoundsProblem{line, fmt::format("the file goes past {} MiB on this line, far more than any docferry.toml "
                                           "needs, and is not read: check that it is the file you meant",
                                           kMaxConfigFileBytes / (1024 * 1024))};
  }
  if (std::optional<int> line = lineOfLongKey(text)) {
    return BoundsProblem{*line, fmt::format("a key on this line has more than {} dotted parts, far more than any "
                                            "docferry.toml needs, and the file is not read: shorten the key",
                                            kMaxKeyParts)};
  }
  return std::nullopt;
}

}  // namespace docferry::config
