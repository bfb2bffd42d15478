// Base64 (RFC 4648, with padding): how Basic authentication carries its credentials and how
// binary content travels inside JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace docferry {

std::string Base64Encode(std::string_view bytes);

// The bytes `text` encodes; nothing when it is not base64 (a character outside the alphabet, a
// length that is not a multiple of four, padding anywhere but at the end).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace docferry
