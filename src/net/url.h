// The pieces of a URL the HTTP layer needs: its origin, to keep credentials on the host they
// were meant for, and a form safe to print.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace docferry::net {

struct Origin {
  std::string Scheme;  // lower case
  std::string Host;    // lower case
  std::string Port;    // explicit, or the scheme's default
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute http or https URL; nullopt for anything else.
std::optional<Origin> ParseOrigin(std::string_view url);

// The URL with the password of any "user:password@" part replaced by "xxxxx".
std::string Redacted(std::string_view url);

}  // namespace docferry::net
