// What a redirect may carry. Credentials (Basic authentication, secret headers, the session
// cookie) belong to the origin a request was made to and never follow it to another scheme,
// host or port; a redirect from https down to plain http is not followed at all, since it would
// send the rest of the exchange readable by anyone on the path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace docferry::net {

struct RedirectStep {
  // Why the redirect is not followed; nothing when it may be.
  std::optional<std::string> Refusal;
  // The new target is on the request's own origin: its credentials may go along.
  bool SameOrigin = false;
};

// `first` is the origin the request was made to, `from` the URL that answered with the
// redirect, `to` where it points.
RedirectStep JudgeRedirect(const Origin& first, std::string_view from, std::string_view to);

}  // namespace docferry::net
