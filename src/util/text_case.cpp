/*
 * Changes letter case one character at a time: ASCII by arithmetic, the rest by decoding, mapping
 * through the C library's wide-character functions and encoding again. ToLowerText and ToUpperText
 * share mapCase and differ in the two mappings they hand it. LowersTo answers for ASCII text by
 * itself and goes through ToLowerText otherwise.
 */
#include "util/text_case.h"

#include <locale.h>
#include <wctype.h>

#include "util/utf8.h"

namespace docferry {
namespace {

// glibc's C.UTF-8 locale carries the Unicode simple case mappings for every character.
locale_t unicodeLocale() {
  // Made on the first call and kept for the life of the process; if the locale cannot be made, the
  // null handle stays and mapCase leaves non-ASCII characters as they are.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

template <typename Map>
std::string mapCase(std::string_view text, Map mapAscii, wint_t (*mapWide)(wint_t, locale_t)) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out += mapAscii(c);
      ++pos;
      continue;
    }
    char32_t cp = 0;
    size_t length = DecodeUtf8(text, pos, cp);
    locale_t locale = unicodeLocale();
    if (length == 0 || locale == static_cast<locale_t>(0)) {
      // An invalid byte is copied alone, so decoding resumes at the next byte; a valid character
      // without a locale is copied whole.
      out += text.substr(pos, length == 0 ? 1 : length);
      pos += length == 0 ? 1 : length;
      continue;
    }
    // The mapped character may take a different number of bytes, so `pos` moves by the length
    // read.
    AppendUtf8(out, static_cast<char32_t>(mapWide(static_cast<wint_t>(cp), locale)));
    pos += length;
  }
  return out;
}

}  // namespace

std::string ToLowerText(std::string_view text) {
  return mapCase(text, [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); },
                 towlower_l);
}

std::string ToUpperText(std::string_view text) {
  return mapCase(text, [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); },
                 towupper_l);
}

bool IsAsciiText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool LowersTo(std::string_view text, std::string_view lower) {
  if (!IsAsciiText(text)) return ToLowerText(text) == lower;
  // Lower-casing ASCII never changes the length, so differing sizes cannot match.
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace docferry
