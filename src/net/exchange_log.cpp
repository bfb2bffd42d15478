/*
 * Builds the text that trace lines and retry notices show for HTTP exchanges. ShownTarget and
 * ShownPath shorten a URL for display, with ShownTarget masking query values whose names look like
 * credentials. TraceLine describes one finished exchange and appends a follow-up from WaitFollowUp
 * or RetryFollowUp, while the two notices are complete messages of their own. Nothing here keeps
 * state or decides whether to wait or retry; delays and counts are printed as the caller gives
 * them.
 */
#include "net/exchange_log.h"

#include <fmt/format.h>

#include "util/text_case.h"

namespace docferry::net {
namespace {

// Divides as a double so that the formats can show tenths: 1500 ms becomes 1.5.
double seconds(std::chrono::milliseconds delay) { return static_cast<double>(delay.count()) / 1000.0; }

// The longer words match anywhere in the name, so "private_token" is caught, and so is "author"
// through "auth". The short ones must be the whole name, as "key" would otherwise match names like
// "keyword".
bool looksLikeCredential(std::string_view name) {
  std::string lower = ToLowerText(name);
  for (std::string_view word : {"token", "password", "passwd", "secret", "auth", "session"})
    if (lower.find(word) != std::string::npos) return true;
  return lower == "key" || lower == "pwd" || lower == "pass" || lower == "sig" || lower == "signature";
}

std::string maskedQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  // Running up to and including the size keeps an empty last pair, so a trailing "&" survives in
  // the output.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t equals = pair.find('=');
    if (start > 0) out += '&';
    // Keeps the name and replaces only the value: "a=1&private_token=abc" becomes
    // "a=1&private_token=xxxxx". A pair without "=" is copied unchanged.
    if (equals != std::string_view::npos && looksLikeCredential(pair.substr(0, equals))) {
      out += pair.substr(0, equals + 1);
      out += "xxxxx";
    } else {
      out += pair;
    }
    start = end + 1;
  }
  return out;
}

// Where the path starts: after "scheme://authority"; 0 for a URL without a scheme.
size_t pathStart(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return 0;
  // Starts after the three characters of "://", whose slashes would otherwise end the search. A
  // query or fragment may follow the host directly, so those marks end the authority too.
  size_t end = url.find_first_of("/?#", scheme + 3);
  return end == std::string_view::npos ? url.size() : end;
}

}  // namespace

std::string ShownTarget(std::string_view url, const std::optional<Origin>& requestOrigin) {
  url = url.substr(0, url.find('#'));
  std::optional<Origin> origin = ParseOrigin(url);
  // When either origin is unknown the target counts as another server, and the URL is shown
  // through Redacted instead of as a bare path.
  bool sameServer = origin && requestOrigin && *origin == *requestOrigin;
  std::string head = sameServer ? std::string(url.substr(pathStart(url))) : Redacted(url);
  size_t question = head.find('?');
  std::string shown = head.substr(0, question);
  if (sameServer && (shown.empty() || shown[0] != '/')) shown.insert(0, "/");
  // The query is masked on both branches, for the request's own server as well as for another one.
  if (question != std::string::npos) shown += "?" + maskedQuery(std::string_view(head).substr(question + 1));
  return shown;
}

std::string ShownPath(std::string_view url) {
  std::string_view rest = url.substr(pathStart(url));
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? "/" : std::string(rest);
}

std::string DescribeFailure(FailureKind failure) {
  switch (failure) {
    case FailureKind::None: return "no failure";
    case FailureKind::Refused: return "connection refused";
    case FailureKind::Reset: return "connection reset";
    case FailureKind::TimedOut: return "timeout";
    case FailureKind::Certificate: return "certificate not accepted";
    case FailureKind::Other: return "failure";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default.
  return "failure";
}

std::string TraceLine(const ExchangeRecord& exchange, std::string_view followUp) {
  std::string line = fmt::format("→ {} {} → ", exchange.Method, exchange.Target);
  // There are three cases: an answer ("200 in 35 ms"), a status that arrived before the exchange
  // broke ("200, then failed after 35 ms: ..."), and a failure with no status, marked by 0.
  if (exchange.Failure.empty()) {
    line += fmt::format("{} in {} ms", exchange.Status, exchange.Elapsed.count());
  } else if (exchange.Status != 0) {
    line += fmt::format("{}, then failed after {} ms: {}", exchange.Status, exchange.Elapsed.count(), exchange.Failure);
  } else {
    line += fmt::format("failed after {} ms: {}", exchange.Elapsed.count(), exchange.Failure);
  }
  line += followUp;
  return line;
}

// Starts with "; " because TraceLine appends it directly: 1500 ms, wait 1 of 3 gives "; waiting
// 1.5 s (wait 1 of 3)".
std::string WaitFollowUp(std::chrono::milliseconds delay, int wait, int maxWaits) {
  return fmt::format("; waiting {:.1f} s (wait {} of {})", seconds(delay), wait, maxWaits);
}

std::string RetryFollowUp(std::chrono::milliseconds delay, int retry, int retries) {
  return fmt::format("; retrying in {:.1f} s (retry {} of {})", seconds(delay), retry, retries);
}

std::string WaitNotice(std::string_view server, long status, std::chrono::milliseconds delay, int wait,
                       int maxWaits) {
  return fmt::format("⏳ {} answered {}; waiting {:.1f} s before trying again (wait {} of {})", server, status,
                     seconds(delay), wait, maxWaits);
}

// This counts attempts where RetryFollowUp counts retries, so the numbers passed to the two are
// not interchangeable.
std::string RetryNotice(std::string_view method, std::string_view path, std::string_view reason,
                        std::chrono::milliseconds delay, int attempt, int attempts) {
  return fmt::format("↻ retrying {} {} in {:.1f} s after {} (attempt {} of {})", method, path, seconds(delay), reason,
                     attempt, attempts);
}

}  // namespace docferry::net
