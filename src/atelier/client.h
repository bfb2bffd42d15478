// The client of an IRIS server's Atelier REST API: server information, document upload and
// compilation, all through one request routine with Basic authentication.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atelier/messages.h"
#include "net/http_client.h"
#include "util/error.h"

namespace docferry::atelier {

inline constexpr std::chrono::milliseconds kRequestTimeout{60000};

// What the request routine hands back: the status and body of any response that arrived, and
// the error when the exchange failed or the status is outside 200-299.
struct RequestOutcome {
  long Status = 0;
  std::string Body;
  std::vector<net::Header> Headers;  // of the response that arrived (Location, Retry-After, ...)
  std::optional<docferry::Error> Error;
};

// What a request needs beyond the common case: the largest answer it takes in, a shorter
// timeout, a body made while it is sent.
struct RequestTuning {
  net::AnswerLimit AnswerLimit{};
  std::optional<std::chrono::milliseconds> Timeout{};
  std::optional<net::BodyStream> BodyStream{};  // sent as application/json in place of jsonBody
};

// The namespace and compile flags a request uses when it names none.
inline constexpr const char* kDefaultNamespace = "USER";
inline constexpr const char* kDefaultCompileFlags = "ck";

// Read-only once built; shared by all upload workers.
struct Client {
  std::string BaseURL;  // normalised to end at the Atelier root "/api/atelier"
  std::string Username;
  std::string Password;
  std::string Namespace = kDefaultNamespace;  // used when an operation is given an empty namespace
  std::shared_ptr<net::HttpClient> HTTPClient;

  // `ns`, or the client's own namespace when it is empty.
  std::string NamespaceOr(std::string_view ns) const { return ns.empty() ? Namespace : std::string(ns); }

  Result<SystemInfoResponse> ServerInfo() const;
  Result<DocResponse> UploadDocument(std::string_view ns, std::string_view docName,
                                     const std::vector<std::string_view>& lines, bool ignoreConflict) const;
  Result<CompileResponse> CompileDocuments(std::string_view ns, const std::vector<std::string>& docNames,
                                           std::string_view flags) const;

  // The one routine every request goes through. `path` is appended to BaseURL unless it is a
  // whole http:// or https:// URL; `jsonBody`, when given, is sent as application/json.
  // `repeat` says whether a transient failure may send it again: Safe for reads and
  // overwriting uploads, OnlyIfNotSent for anything the server acts on (a compile).
  RequestOutcome doRequest(const std::string& method, const std::string& path,
                           const std::optional<std::string>& jsonBody,
                           net::Repeat repeat = net::Repeat::OnlyIfNotSent, RequestTuning tuning = {}) const;

  // UploadDocument with the lines given one by one (`lineAt(i)` for i below `lineCount`): the
  // request body is made while it is sent, so a large file is never held twice.
  Result<DocResponse> UploadDocumentLines(std::string_view ns, std::string_view docName, size_t lineCount,
                                          std::function<std::string_view(size_t)> lineAt,
                                          bool ignoreConflict) const;
  // UploadDocument for a binary document: its bytes go as base64 pieces ("enc":true).
  Result<DocResponse> UploadDocumentBytes(std::string_view ns, std::string_view docName, std::string_view bytes,
                                          bool ignoreConflict) const;
};

using ClientOption = std::function<void(Client&)>;

// Sets the namespace; an empty text leaves the default in place.
ClientOption WithNamespace(std::string ns);
// Replaces the HTTP client's settings; start from ProductHttpOptions() to keep the defaults.
ClientOption WithHttpOptions(net::HttpClientOptions options);

// The HTTP settings of a client built by NewClient: a 60-second whole-request timeout, with
// session cookies kept in memory.
net::HttpClientOptions ProductHttpOptions();

std::string NormaliseBaseURL(std::string_view baseURL);

// A document's name as it stands in a URL after "doc/": one escaped segment, or for a web file
// ("/csp/user/js/a.js") its segments escaped one by one without the leading "/".
std::string DocNameInPath(std::string_view docName);

// The HTTP status of an error answer ("Atelier API error (HTTP 401): ..."); 0 when the error is
// not an error answer of the server.
long AnswerStatusOf(const Error& error);

// An answer of the server that does not have the shape its request expects.
std::unexpected<Error> BadAnswer(const std::string& context, Error cause);
// Any other failure the server's answer gave.
std::unexpected<Error> ServerFailure(std::string message);

std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string username, std::string password,
                                  const std::vector<ClientOption>& options = {});

}  // namespace docferry::atelier
