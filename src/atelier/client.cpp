#include "atelier/client.h"

#include <fmt/format.h>

#include "atelier/doc_payload_stream.h"
#include "util/escape.h"

namespace docferry::atelier {
namespace {

constexpr std::string_view kAtelierRoot = "/api/atelier";
constexpr std::string_view kAnswerErrorPrefix = "Atelier API error (HTTP ";

bool isWholeUrl(std::string_view path) { return path.starts_with("http://") || path.starts_with("https://"); }

}  // namespace

net::HttpClientOptions ProductHttpOptions() {
  net::HttpClientOptions options;
  options.Timeout = kRequestTimeout;
  // The server answers with a session cookie; sending it back keeps every request in one
  // server session instead of opening (and holding a licence for) a new one each time.
  options.KeepCookies = true;
  return options;
}

std::string NormaliseBaseURL(std::string_view baseURL) {
  std::string url(baseURL);
  if (url.ends_with('/')) url.pop_back();
  if (url.ends_with(kAtelierRoot) || url.find("/api/atelier/") != std::string::npos) return url;
  // An API root given without the Atelier part is completed: every Atelier request lives below
  // "/api/atelier", and nothing answers at "/api/" itself.
  if (url.ends_with("/api")) return url + "/atelier";
  return url + std::string(kAtelierRoot);
}

long AnswerStatusOf(const Error& error) {
  return error.source() == ErrorSource::IrisServer && error.kind() == ErrorKind::HttpStatus ? error.httpStatus() : 0;
}

std::unexpected<Error> BadAnswer(const std::string& context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)).From(ErrorSource::IrisServer).Is(ErrorKind::BadAnswer));
}

std::unexpected<Error> ServerFailure(std::string message) {
  return std::unexpected(Error(std::move(message)).From(ErrorSource::IrisServer));
}

ClientOption WithNamespace(std::string ns) {
  return [ns = std::move(ns)](Client& client) {
    if (!ns.empty()) client.Namespace = ns;
  };
}

ClientOption WithHttpOptions(net::HttpClientOptions options) {
  return [options = std::move(options)](Client& client) { client.HTTPClient = std::make_shared<net::HttpClient>(options); };
}

std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string username, std::string password,
                                  const std::vector<ClientOption>& options) {
  auto client = std::make_shared<Client>();
  client->BaseURL = NormaliseBaseURL(baseURL);
  client->Username = std::move(username);
  client->Password = std::move(password);
  client->HTTPClient = std::make_shared<net::HttpClient>(ProductHttpOptions());
  for (const ClientOption& option : options) option(*client);
  return client;
}

RequestOutcome Client::doRequest(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& jsonBody, net::Repeat repeat,
                                 RequestTuning tuning) const {
  net::HttpRequest request;
  request.Method = method;
  request.Repeat = repeat;
  request.Url = isWholeUrl(path) ? path : BaseURL + path;
  request.Body = jsonBody;
  request.AnswerLimit = std::move(tuning.AnswerLimit);
  request.Timeout = tuning.Timeout;
  request.BodyStream = std::move(tuning.BodyStream);
  if (jsonBody || request.BodyStream) request.Headers.push_back({"Content-Type", "application/json"});
  if (!Username.empty() || !Password.empty()) request.BasicAuth = net::BasicAuth{Username, Password};

  RequestOutcome outcome;
  auto response = HTTPClient->Send(request);
  if (!response) {
    const net::HttpFailure& failure = response.error();
    switch (failure.Stage) {
      case net::FailureStage::BuildRequest:
        outcome.Error = Error::Wrap("failed to create request", failure.Error);
        break;
      case net::FailureStage::Send:
        outcome.Error = Error::Wrap("HTTP request failed", failure.Error);
        break;
      case net::FailureStage::ReadBody:
        outcome.Status = failure.Status;
        outcome.Error = Error::Wrap("failed to read response body", failure.Error);
        break;
    }
    outcome.Error->From(ErrorSource::IrisServer);
    return outcome;
  }

  outcome.Status = response->Status;
  outcome.Body = std::move(response->Body);
  outcome.Headers = std::move(response->Headers);
  if (outcome.Status < 200 || outcome.Status > 299)
    outcome.Error = Error(fmt::format("{}{}): {}", kAnswerErrorPrefix, outcome.Status, net::CutForDisplay(outcome.Body)),
                          ErrorSource::IrisServer, ErrorKind::HttpStatus, outcome.Status);
  return outcome;
}

Result<SystemInfoResponse> Client::ServerInfo() const {
  RequestOutcome outcome =
      doRequest("GET", "/", std::nullopt, net::Repeat::Safe, {.AnswerLimit = {net::kJsonAnswerLimit, "server information answer"}});
  if (outcome.Error) return std::unexpected(*outcome.Error);
  Result<SystemInfoResponse> info = DecodeSystemInfoResponse(outcome.Body);
  if (!info) return BadAnswer("failed to unmarshal server info", info.error());
  return info;
}

std::string DocNameInPath(std::string_view docName) {
  // The route is doc/(.*): a web file's "/" stay, only what is inside its segments is escaped.
  if (docName.starts_with('/')) return EscapePathSegments(docName.substr(1));
  return EscapePathSegment(docName);
}

namespace {

// A document upload with `body` as the request's body, text lines or binary pieces.
Result<DocResponse> uploadBody(const Client& client, std::string_view ns, std::string_view docName,
                               net::BodyStream body, bool ignoreConflict) {
  // The server reads ignoreConflict as a number: only 1 overwrites an existing document.
  std::string path = fmt::format("/v1/{}/doc/{}?ignoreConflict={}", EscapePathSegment(client.NamespaceOr(ns)),
                                 DocNameInPath(docName), ignoreConflict ? 1 : 0);
  // Sending an overwriting upload twice leaves the same document; without the overwrite, the
  // second one would be refused as a conflict with the first.
  net::Repeat repeat = ignoreConflict ? net::Repeat::Safe : net::Repeat::OnlyIfNotSent;
  RequestOutcome outcome = client.doRequest(
      "PUT", path, std::nullopt, repeat,
      {.AnswerLimit = {net::kJsonAnswerLimit, "upload answer"}, .BodyStream = std::move(body)});
  if (outcome.Error) return std::unexpected(*outcome.Error);
  Result<DocResponse> answer = DecodeDocResponse(outcome.Body);
  if (!answer) return BadAnswer("failed to unmarshal upload response", answer.error());
  // A document the server could not store comes back with a 2xx status and a status text.
  if (!answer->Result.Status.empty())
    return ServerFailure(fmt::format("upload reported status error: {}", net::CutForDisplay(answer->Result.Status)));
  return answer;
}

}  // namespace

Result<DocResponse> Client::UploadDocument(std::string_view ns, std::string_view docName,
                                           const std::vector<std::string_view>& lines, bool ignoreConflict) const {
  return UploadDocumentLines(ns, docName, lines.size(), [&lines](size_t i) { return lines[i]; }, ignoreConflict);
}

Result<DocResponse> Client::UploadDocumentLines(std::string_view ns, std::string_view docName, size_t lineCount,
                                                std::function<std::string_view(size_t)> lineAt,
                                                bool ignoreConflict) const {
  return uploadBody(*this, ns, docName, StreamDocPayload(lineCount, std::move(lineAt)), ignoreConflict);
}

Result<DocResponse> Client::UploadDocumentBytes(std::string_view ns, std::string_view docName, std::string_view bytes,
                                                bool ignoreConflict) const {
  return uploadBody(*this, ns, docName, StreamBinaryDocPayload(bytes), ignoreConflict);
}

Result<CompileResponse> Client::CompileDocuments(std::string_view ns, const std::vector<std::string>& docNames,
                                                 std::string_view flags) const {
  std::string path = fmt::format("/v1/{}/action/compile?flags={}", EscapePathSegment(NamespaceOr(ns)),
                                 EscapeQueryComponent(flags.empty() ? kDefaultCompileFlags : flags));
  // A compile must never run twice: sent again only when it certainly did not reach the server.
  RequestOutcome outcome = doRequest("POST", path, EncodeNameList(docNames), net::Repeat::OnlyIfNotSent,
                                     {.AnswerLimit = {net::kJsonAnswerLimit, "compile answer"}});
  if (outcome.Error) return std::unexpected(*outcome.Error);
  Result<CompileResponse> answer = DecodeCompileResponse(outcome.Body);
  if (!answer) return BadAnswer("failed to unmarshal compile response", answer.error());
  // Errors the server reports inside a 2xx answer are left to the caller to judge.
  return answer;
}

}  // namespace docferry::atelier
