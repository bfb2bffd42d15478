/*
 * Decodes, encodes and checks UTF-8 one character at a time. DecodeUtf8 takes the length and the
 * top bits from the lead byte, adds six bits from each following byte and then checks the finished
 * value; IsValidUtf8 walks a text with it. AppendUtf8 goes the other way and does not check its
 * value, so callers pass a real code point.
 */
#include "util/utf8.h"

namespace docferry {

// `pos` must lie inside the text; `codePoint` is left untouched when 0 is returned.
size_t DecodeUtf8(std::string_view text, size_t pos, char32_t& codePoint) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  size_t length;
  char32_t value;
  char32_t minimum;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    // For C3 A9, 0x03 moves up six bits and takes in 0x29, giving U+00E9.
    value = (value << 6) | (next & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 comes to 0, below 0x800, and ED A0 80 to
  // the surrogate 0xD800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  char32_t ignored = 0;
  while (pos < text.size()) {
    size_t length = static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : DecodeUtf8(text, pos, ignored);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace docferry
