// The one HTTP client both server clients use: a thin layer over libcurl with a whole-request
// timeout, Basic authentication, connection reuse across threads, and redirects that never carry
// credentials to another host.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace docferry::net {

struct Header {
  std::string name;
  std::string value;
  // A credential: sent only to the origin (scheme, host, port) the request was made to, never
  // after a redirect to another origin.
  bool secret = false;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent with its length declared when present
  std::optional<BasicAuth> basicAuth;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<Header> headers;  // of the final response

  // First value of the header, looked up without regard to case.
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// Where a request failed: before it was sent, before a response arrived, or while its body
// was being read (then the status is known).
enum class FailureStage { BuildRequest, Send, ReadBody };

struct HttpFailure {
  FailureStage stage;
  long status = 0;
  Error error;
};

struct HttpClientOptions {
  // Covers the whole exchange: connecting, sending, redirects and reading the whole body.
  std::chrono::milliseconds timeout{60000};
  // Keep cookies the server sets, in memory only, and send them back to that server.
  bool keepCookies = false;
  // Extra trusted certificate authority (PEM file) besides the system's roots; for tests.
  std::string extraCaFile;
  int maxRedirects = 10;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from several threads at once; connections are pooled and reused.
  std::expected<HttpResponse, HttpFailure> Send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace docferry::net
