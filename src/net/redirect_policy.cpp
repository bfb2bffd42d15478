/*
 * Judges one redirect hop by comparing parsed origins, and settles refusals before deciding
 * whether credentials may go along.
 */
#include "net/redirect_policy.h"

#include <fmt/format.h>

namespace docferry::net {

RedirectStep JudgeRedirect(const Origin& first, std::string_view from, std::string_view to) {
  std::optional<Origin> source = ParseOrigin(from);
  std::optional<Origin> target = ParseOrigin(to);
  if (!target) return {fmt::format("redirected to {}, which is not an http or https URL", Redacted(to)), false};
  if (source && source->Scheme == "https" && target->Scheme == "http") {
    return {fmt::format("refused a redirect from https to plain http ({}); point the URL at the server's https "
                        "address instead",
                        Redacted(to)),
            false};
  }
  // Compared with `first`, not `from`: on a chain A, B, B the last hop still gets no credentials.
  return {std::nullopt, *target == first};
}

}  // namespace docferry::net
