// When a request is sent again, and after how long. Two rules: a server that says "come back
// later" (429, or 503 with Retry-After) is always waited out, whatever the request, because it
// did not act on it; a transient failure (refused, reset, timed out, 502/503/504) is retried only
// when the caller asked for retries and the request is safe to repeat.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace docferry::net {

// How safe a request is to send a second time.
enum class Repeat {
  Safe,           // a read, or an upload that overwrites: sending it twice does no harm
  OnlyIfNotSent,  // a compile, say: again only when it certainly never reached the server
};

// Why no whole answer arrived; what a retry may be based on.
enum class FailureKind {
  None,         // a response arrived whole
  Refused,      // nothing was sent: no connection could be made
  Reset,        // the connection broke (reset, closed early, cut-off body)
  TimedOut,     // the whole-request timeout ran out
  Certificate,  // the server's certificate was not accepted
  Other,
};

// The product's limits; tests shorten the times.
struct WaitLimits {
  int MaxWaits = 5;                                   // rate-limit waits per request
  std::chrono::milliseconds MaxWait{60000};           // longest single rate-limit wait
  std::chrono::milliseconds RateLimitFirst{1000};     // first wait when Retry-After gives no time
  std::chrono::milliseconds RetryFirst{500};          // first backoff of a transient retry
  std::chrono::milliseconds RetryCap{30000};          // longest backoff of a transient retry
  std::chrono::milliseconds RetryAfterSecond{1000};   // how long one second of Retry-After lasts
};

// What one attempt came to, as far as the policy cares.
struct AttemptOutcome {
  long Status = 0;                         // 0 when no response head arrived
  FailureKind Failure = FailureKind::None;
  std::optional<std::string> RetryAfter;   // the Retry-After header of the answer
};

// How many times this request has already waited or been retried.
struct AttemptHistory {
  int Waits = 0;
  int Retries = 0;
};

enum class NextStep { Finish, WaitOutRateLimit, Retry };

struct Decision {
  NextStep Step = NextStep::Finish;
  std::chrono::milliseconds Delay{0};
};

// True for 429, and for 503 when it carries Retry-After: the server did not act on the request.
bool IsRateLimitAnswer(long status, const std::optional<std::string>& retryAfter);

Decision DecideNextStep(const AttemptOutcome& outcome, Repeat repeat, const AttemptHistory& history, int retries,
                        const WaitLimits& limits, std::chrono::system_clock::time_point now);

// The wait a Retry-After value asks for: delay-seconds or an HTTP date (past dates give 0);
// nullopt when the value is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::milliseconds second);

// Exponential backoff with jitter: the n-th wait (from 1) is first * 2^(n-1), capped at cap, less
// up to a quarter of it at random, so that concurrent clients do not come back in step.
std::chrono::milliseconds Backoff(int n, std::chrono::milliseconds first, std::chrono::milliseconds cap);

}  // namespace docferry::net
