#include "util/terminal_text.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace docferry {
namespace {

// Length of the plain run starting at `pos` (characters shown as they are), so the common
// case copies whole runs instead of single bytes.
size_t plainRun(std::string_view text, size_t pos) {
  size_t start = pos;
  while (pos < text.size()) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x20 || byte == 0x7F) break;
    if (byte < 0x80) {
      ++pos;
      continue;
    }
    char32_t codePoint = 0;
    size_t length = DecodeUtf8(text, pos, codePoint);
    if (length == 0 || (codePoint >= 0x80 && codePoint <= 0x9F)) break;
    pos += length;
  }
  return pos - start;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t run = plainRun(text, pos);
    shown.append(text.substr(pos, run));
    pos += run;
    if (pos >= text.size()) break;
    char32_t codePoint = 0;
    auto byte = static_cast<unsigned char>(text[pos]);
    size_t length = byte < 0x80 ? 0 : DecodeUtf8(text, pos, codePoint);
    if (length > 0) {  // a C1 control, written in UTF-8
      fmt::format_to(std::back_inserter(shown), "\\u{:04x}", static_cast<unsigned>(codePoint));
      pos += length;
    } else {
      fmt::format_to(std::back_inserter(shown), "\\x{:02x}", byte);
      ++pos;
    }
  }
  return shown;
}

bool HasControlsOrInvalidUtf8(std::string_view text) { return plainRun(text, 0) != text.size(); }

}  // namespace docferry
