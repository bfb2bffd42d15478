/*
 * Renders text in double quotes, one decoded character at a time. What does not decode is written
 * byte by byte in hex; what does gets a short escape, is copied as it stands, or is written as
 * hex, with isPrintable choosing between the last two.
 */
#include "util/quote.h"

#include <re2/re2.h>

#include "util/utf8.h"

namespace docferry {
namespace {

bool isPrintable(char32_t cp, std::string_view encoded) {
  // Below U+0100 ranges decide: DEL, the C1 controls, the no-break space (0xA0) and the soft
  // hyphen (0xAD) are not printable.
  if (cp < 0x100) return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA1 && cp != 0xAD);
  // RE2 carries the Unicode category tables, so it answers the general-category question.
  static const RE2 kGraphic("[\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}]");
  return RE2::FullMatch(encoded, kGraphic);
}

void appendHex(std::string& out, unsigned long value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  // Runs from the highest digit down, so leading zeros stay: 0x7 with 2 digits gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    size_t length = DecodeUtf8(text, pos, cp);
    if (length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
      // Only one byte is skipped, so a valid character right after a bad byte is still recognised.
      pos += 1;
      continue;
    }
    std::string_view encoded = text.substr(pos, length);
    pos += length;
    // `pos` is already past the character, so each `continue` goes on with the next one.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(cp, encoded)) {
      out += encoded;
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace docferry
