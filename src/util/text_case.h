// Letter-case mapping by the Unicode simple case mapping, one character at a time. Bytes that
// are not valid UTF-8 pass through unchanged: text is never repaired.
#pragma once

#include <string>
#include <string_view>

namespace docferry {

std::string ToLowerText(std::string_view text);
std::string ToUpperText(std::string_view text);

}  // namespace docferry
