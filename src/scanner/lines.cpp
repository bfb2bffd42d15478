#include "scanner/lines.h"

#include <cstring>

namespace docferry::scanner {
namespace {

// Offset of the next "\n", or of the end.
size_t nextLineFeed(std::string_view content, size_t from) {
  const void* found = std::memchr(content.data() + from, '\n', content.size() - from);
  return found ? static_cast<size_t>(static_cast<const char*>(found) - content.data()) : content.size();
}

// Splits text without any "\r": every "\n" ends a line.
void splitAtLineFeeds(std::string_view content, std::vector<LineSpan>& lines) {
  size_t start = 0;
  while (start < content.size()) {
    size_t end = nextLineFeed(content, start);
    lines.push_back({start, end - start});
    start = end + 1;
  }
}

// "\r\n", a lone "\r" and "\n" each end a line.
void splitAtAnyLineEnd(std::string_view content, std::vector<LineSpan>& lines) {
  size_t start = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    char c = content[pos];
    if (c != '\n' && c != '\r') {
      ++pos;
      continue;
    }
    lines.push_back({start, pos - start});
    pos += (c == '\r' && pos + 1 < content.size() && content[pos + 1] == '\n') ? 2 : 1;
    start = pos;
  }
  // The piece after the last line end is a line only when it is not empty.
  if (start < content.size()) lines.push_back({start, content.size() - start});
}

}  // namespace

std::vector<LineSpan> SplitLines(std::string_view content) {
  std::vector<LineSpan> lines;
  if (content.empty()) return lines;
  // Most files hold no carriage return at all; memchr finds that out, and finds the line
  // feeds, far faster than a byte-by-byte loop.
  bool hasCarriageReturn = std::memchr(content.data(), '\r', content.size()) != nullptr;
  // Counting first keeps the list at its exact size: spans are a large share of the memory a
  // scan holds.
  size_t count = 0;
  if (hasCarriageReturn) {
    for (size_t i = 0; i < content.size(); ++i) {
      char c = content[i];
      if (c == '\n' || (c == '\r' && (i + 1 == content.size() || content[i + 1] != '\n'))) ++count;
    }
  } else {
    for (size_t pos = nextLineFeed(content, 0); pos < content.size(); pos = nextLineFeed(content, pos + 1)) ++count;
  }
  char last = content.back();
  lines.reserve(count + (last == '\n' || last == '\r' ? 0 : 1));
  if (hasCarriageReturn) {
    splitAtAnyLineEnd(content, lines);
  } else {
    splitAtLineFeeds(content, lines);
  }
  return lines;
}

std::vector<std::string> ToLines(std::string_view content) {
  std::vector<LineSpan> spans = SplitLines(content);
  std::vector<std::string> lines;
  lines.reserve(spans.size());
  for (const LineSpan& span : spans) lines.emplace_back(content.substr(span.Offset, span.Size));
  return lines;
}

}  // namespace docferry::scanner
