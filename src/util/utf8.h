// A strict UTF-8 decoder step, shared by the quoting and case-mapping helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace docferry {

// Decodes the character starting at text[pos]. Returns its length in bytes (1 to 4) and stores
// the code point, or returns 0 when the bytes there are not a valid UTF-8 sequence (overlong
// forms, surrogates and values past U+10FFFF count as invalid).
size_t DecodeUtf8(std::string_view text, size_t pos, char32_t& codePoint);

void AppendUtf8(std::string& out, char32_t codePoint);

// True when every character of `text` decodes as above.
bool IsValidUtf8(std::string_view text);

}  // namespace docferry
