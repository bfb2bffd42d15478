// Decoding standard base64 (RFC 4648, "+" and "/", "=" padding), as servers send binary content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace docferry {

// The bytes `text` encodes; nothing when it is not base64 (a character outside the alphabet, a
// length that is not a multiple of four, padding anywhere but at the end).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace docferry
