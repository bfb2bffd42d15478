#include "net/retry_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <random>

namespace docferry::net {
namespace {

using std::chrono::milliseconds;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isTransientStatus(long status) { return status == 502 || status == 503 || status == 504; }

// Whether a request that failed this way may go out again.
bool mayRetryAfter(FailureKind failure, long status, Repeat repeat) {
  switch (failure) {
    case FailureKind::None:
      return repeat == Repeat::Safe && isTransientStatus(status);
    case FailureKind::Refused:
      return true;  // nothing reached the server
    case FailureKind::Reset:
    case FailureKind::TimedOut:
      return repeat == Repeat::Safe;  // the server may have acted on it
    case FailureKind::Certificate:
    case FailureKind::Other:
      return false;
  }
  return false;
}

}  // namespace

bool IsRateLimitAnswer(long status, const std::optional<std::string>& retryAfter) {
  return status == 429 || (status == 503 && retryAfter.has_value());
}

std::optional<milliseconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now,
                                            milliseconds second) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything beyond a day is as good as forever; the caller caps the wait anyway.
    constexpr milliseconds::rep kDay = 86400;
    milliseconds::rep seconds = 0;
    for (char c : value) seconds = std::min(kDay, seconds * 10 + (c - '0'));
    return milliseconds(seconds * second.count());
  }
  std::string text(value);
  time_t date = curl_getdate(text.c_str(), nullptr);
  if (date == -1) return std::nullopt;
  // Compared as seconds: the clock's own type cannot hold dates past the year 2262, and a date
  // years ahead is as good as forever, like a number beyond a day.
  double seconds = static_cast<double>(date) - std::chrono::duration<double>(now.time_since_epoch()).count();
  if (seconds <= 0) return milliseconds(0);
  seconds = std::min(seconds, 86400.0);
  return milliseconds(static_cast<milliseconds::rep>(seconds * static_cast<double>(second.count())));
}

milliseconds Backoff(int n, milliseconds first, milliseconds cap) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  milliseconds::rep delay = first.count();
  for (int i = 1; i < n && delay < cap.count(); ++i) delay *= 2;
  delay = std::min(delay, cap.count());
  std::uniform_int_distribution<milliseconds::rep> jitter(0, delay / 4);
  return milliseconds(delay - jitter(random));
}

Decision DecideNextStep(const AttemptOutcome& outcome, Repeat repeat, const AttemptHistory& history, int retries,
                        const WaitLimits& limits, std::chrono::system_clock::time_point now) {
  if (outcome.Failure == FailureKind::None && IsRateLimitAnswer(outcome.Status, outcome.RetryAfter)) {
    if (history.Waits >= limits.MaxWaits) return {};
    std::optional<milliseconds> asked;
    if (outcome.RetryAfter) asked = ParseRetryAfter(*outcome.RetryAfter, now, limits.RetryAfterSecond);
    milliseconds delay = asked ? *asked : Backoff(history.Waits + 1, limits.RateLimitFirst, limits.MaxWait);
    return {NextStep::WaitOutRateLimit, std::min(delay, limits.MaxWait)};
  }
  if (history.Retries >= retries || !mayRetryAfter(outcome.Failure, outcome.Status, repeat)) return {};
  return {NextStep::Retry, Backoff(history.Retries + 1, limits.RetryFirst, limits.RetryCap)};
}

}  // namespace docferry::net
