// Credentials must not come back to the user through a server: an error page that echoes the
// request headers, say. The texts a request carries as credentials are masked in its answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/base64.h"

namespace docferry::net {

inline constexpr std::string_view kMask = "xxxxx";

// Shorter texts are left alone: masking a three-letter password would garble ordinary words
// in every message.
inline constexpr size_t kShortestMaskedSecret = 4;

// The credentials of Basic authentication as they can show in a server's text: the password,
// the base64 form of "user:password" that the Authorization header carries, and the base64 of
// the password alone (a server that decodes the header may echo its parts encoded again).
std::vector<std::string> BasicAuthSecrets(std::string_view user, std::string_view password);

// Every occurrence of each secret (of at least kShortestMaskedSecret bytes) becomes kMask.
void MaskSecrets(std::string& text, const std::vector<std::string>& secrets);

// The base64 of the credentials is what a server echoes: the masking and its callers encode alike.
using docferry::Base64Encode;

}  // namespace docferry::net
