// Letter-case mapping by the Unicode simple case mapping, one character at a time. Bytes that
// are not valid UTF-8 pass through unchanged: text is never repaired.
#pragma once

#include <string>
#include <string_view>

namespace docferry {

std::string ToLowerText(std::string_view text);
std::string ToUpperText(std::string_view text);

// True when every byte is below 0x80.
bool IsAsciiText(std::string_view text);
// True when `text` lower-cases to `lower` (itself lower case); the common ASCII case compares
// in place, without allocating.
bool LowersTo(std::string_view text, std::string_view lower);

}  // namespace docferry
