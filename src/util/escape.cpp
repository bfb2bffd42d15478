/*
 * Escapes text for a URL byte by byte, so one multi-byte UTF-8 character becomes several %XX
 * groups. The path and query forms share the unreserved set and the hex writer, and differ in
 * which further characters they keep and in what a blank becomes.
 */
#include "util/escape.h"

namespace docferry {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high four bits come first: "/" is 0x2F, so 2 and then F.
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string EscapePathSegment(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that a byte from 0x80 up cannot become a negative index into the hex digits.
  for (unsigned char c : value) {
    bool keep = isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep)
      out += static_cast<char>(c);
    else
      appendPercent(out, c);
  }
  return out;
}

std::string EscapePathSegments(std::string_view value) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = value.find('/', start);
    // With no slash left, npos as the length takes the rest; empty segments stay, so "a//b" keeps
    // both slashes.
    out += EscapePathSegment(value.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::string EscapeQueryComponent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (isUnreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendPercent(out, c);
  }
  return out;
}

}  // namespace docferry
