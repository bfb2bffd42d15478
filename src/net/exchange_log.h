// What the HTTP layer tells the user about its exchanges: a trace line per exchange (with
// -trace) and a note for each rate-limit wait and retry. Nothing secret ever shows: no header
// values, no user or password from a URL, no query value named like a credential.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/retry_policy.h"
#include "net/url.h"

namespace docferry::net {

// The request target to show: path and query on the request's own server, the whole URL
// (password masked) after a redirect to another one. Credential-like query values are masked.
std::string ShownTarget(std::string_view url, const std::optional<Origin>& requestOrigin);

// The URL's path alone ("/" when it has none).
std::string ShownPath(std::string_view url);

// "connection refused", "connection reset", ...: why an attempt failed, in a few words.
std::string DescribeFailure(FailureKind failure);

struct ExchangeRecord {
  std::string Method;
  std::string Target;    // as ShownTarget gives it
  long Status = 0;       // 0 when no response head arrived
  std::string Failure;   // what went wrong, when the exchange did not complete
  std::chrono::milliseconds Elapsed{0};
};

// "→ PUT /api/atelier/v1/USER/doc/A.cls?ignoreConflict=1 → 201 in 12 ms", then `followUp`.
std::string TraceLine(const ExchangeRecord& exchange, std::string_view followUp);
// "; waiting 1.0 s (wait 1 of 5)" and "; retrying in 0.5 s (retry 1 of 3)", for TraceLine.
std::string WaitFollowUp(std::chrono::milliseconds delay, int wait, int maxWaits);
std::string RetryFollowUp(std::chrono::milliseconds delay, int retry, int retries);

// "⏳ 127.0.0.1:8080 answered 429; waiting 1.0 s before trying again (wait 1 of 5)"
std::string WaitNotice(std::string_view server, long status, std::chrono::milliseconds delay, int wait,
                       int maxWaits);
// "↻ retrying PUT /api/atelier/v1/USER/doc/A.cls in 0.5 s after HTTP 503 (attempt 2 of 4)"
std::string RetryNotice(std::string_view method, std::string_view path, std::string_view reason,
                        std::chrono::milliseconds delay, int attempt, int attempts);

}  // namespace docferry::net
