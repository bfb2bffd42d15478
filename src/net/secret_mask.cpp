#include "net/secret_mask.h"

#include <algorithm>

namespace docferry::net {

std::vector<std::string> BasicAuthSecrets(std::string_view user, std::string_view password) {
  std::string pair = std::string(user) + ":" + std::string(password);
  std::vector<std::string> secrets = {std::string(password), Base64Encode(pair)};
  // A password too short to be masked shows anyway; its base64 alone would only garble text.
  if (password.size() >= kShortestMaskedSecret) secrets.push_back(Base64Encode(password));
  return secrets;
}

void MaskSecrets(std::string& text, const std::vector<std::string>& secrets) {
  // Longest first, so that a secret inside another one cannot leave part of the longer visible.
  std::vector<const std::string*> ordered;
  for (const std::string& secret : secrets)
    if (secret.size() >= kShortestMaskedSecret) ordered.push_back(&secret);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
  for (const std::string* secret : ordered) {
    size_t at = text.find(*secret);
    if (at == std::string::npos) continue;
    // Built anew rather than replaced in place, which would move the rest of a large text once
    // per occurrence.
    std::string masked;
    masked.reserve(text.size());
    size_t from = 0;
    for (; at != std::string::npos; at = text.find(*secret, from)) {
      masked.append(text, from, at - from);
      masked += kMask;
      from = at + secret->size();
    }
    masked.append(text, from, std::string::npos);
    text = std::move(masked);
  }
}

}  // namespace docferry::net
