// The one HTTP client both server clients use: a thin layer over libcurl with a whole-request
// timeout, Basic authentication, connection reuse across threads, redirects that never carry
// credentials to another host, and the waits and retries of the retry policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_limits.h"
#include "net/retry_policy.h"
#include "util/error.h"

namespace docferry::net {

class RateGate;
class WaitBudget;

// A request body made piece by piece while it is sent, so that a large upload is never held
// twice in memory.
struct BodyStream {
  uint64_t Size = 0;  // declared as the body's length; the pieces must add up to it
  // Starts a pass over the body from its beginning (each attempt and each redirect that keeps
  // the body sends it whole again) and returns the function that fills `buffer` with up to
  // `capacity` next bytes, returning how many it wrote (0 at the end).
  std::function<std::function<size_t(char* buffer, size_t capacity)>()> Open;
};

struct Header {
  std::string Name;
  std::string Value;
  // A credential: sent only to the origin (scheme, host, port) the request was made to, never
  // after a redirect to another origin.
  bool Secret = false;
};

struct BasicAuth {
  std::string User;
  std::string Password;
};

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;
  std::vector<Header> Headers;
  std::optional<std::string> Body;  // sent with its length declared when present
  std::optional<net::BasicAuth> BasicAuth;
  // Whether a transient failure may send it again (with retries on); rate-limit answers are
  // waited out either way. The cautious default suits anything that changes the server.
  net::Repeat Repeat = net::Repeat::OnlyIfNotSent;
  // Takes the body of a 2xx answer piece by piece as it arrives, in place of collecting it in
  // HttpResponse::body (answers of other statuses are still collected whole); returning false
  // stops the transfer. A body that large may take longer than the timeout, so the timeout
  // then bounds every pause of the transfer instead of the whole of it; and once a piece has
  // been handed over the request is never sent again.
  std::function<bool(std::string_view piece)> BodySink;
  // The largest answer taken in; reading stops with an error naming it once it is passed.
  net::AnswerLimit AnswerLimit{};
  // A shorter whole-request timeout than the client's, for this request only.
  std::optional<std::chrono::milliseconds> Timeout{};
  // Sent in place of `body` when set.
  std::optional<net::BodyStream> BodyStream{};
};

struct HttpResponse {
  long Status = 0;
  std::string Body;
  std::vector<Header> Headers;  // of the final response

  // First value of the header, looked up without regard to case.
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// Where a request failed: before it was sent, before a response arrived, or while its body
// was being read (then the status is known).
enum class FailureStage { BuildRequest, Send, ReadBody };

struct HttpFailure {
  FailureStage Stage;
  long Status = 0;
  docferry::Error Error;
  FailureKind Kind = FailureKind::Other;
};

// Receives one line of text (no line end). May be called from several threads at once.
using LineSink = std::function<void(const std::string& line)>;

struct HttpClientOptions {
  // Covers the whole exchange: connecting, sending, redirects and reading the whole body.
  std::chrono::milliseconds Timeout{60000};
  // Keep cookies the server sets, in memory only, and send them back to that server.
  bool KeepCookies = false;
  int MaxRedirects = 10;
  // Trusted certificate authorities (a PEM bundle) in place of the system's roots.
  std::string CaFile;
  // No certificate check at all: for a test server only.
  bool Insecure = false;
  // Added to the message when a server's certificate is refused: what the user can do about it.
  std::string CertificateHint;
  // How many times a request that is safe to repeat is sent again after a transient failure.
  int Retries = 0;
  net::WaitLimits WaitLimits;
  // A note for every rate-limit wait and retry; nothing is said when unset.
  LineSink Notice;
  // One line per exchange (method, target, status, time); set only when the user asks for it.
  LineSink Trace;
  // When set, replaces `timeout`: a request fails only once this long has passed without a byte
  // sent or received, so a large body on a slow link is never cut off while it moves; making
  // the connection may take at most this long, and never more than kMaxConnectTime.
  std::chrono::milliseconds IdleTimeout{0};
  // How long the whole run may wait on rate limits, shared by all its clients; none: no bound
  // beyond the waits per request.
  std::shared_ptr<net::WaitBudget> WaitBudget;
  // After Ctrl-C or SIGTERM, how long a request in flight may still take before it is cut.
  std::chrono::milliseconds CancelGrace{1000};
};

inline constexpr std::chrono::milliseconds kMaxConnectTime{30000};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from several threads at once; connections are pooled and reused. Waits out
  // rate limits and retries transient failures as the retry policy says.
  std::expected<HttpResponse, HttpFailure> Send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  struct Attempt;
  Attempt sendOnce(const HttpRequest& request, bool freshConnection) const;

  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<RateGate> gate_;
};

}  // namespace docferry::net
