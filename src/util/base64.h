// Base64 (RFC 4648, with padding): how Basic authentication carries its credentials and how
// binary content travels inside JSON.
#pragma once

#include <string>
#include <string_view>

namespace docferry {

std::string Base64Encode(std::string_view bytes);

}  // namespace docferry
