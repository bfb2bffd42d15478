#include "gitlab/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "gitlab/request.h"
#include "util/escape.h"
#include "util/quote.h"

namespace docferry::gitlab {
namespace {

constexpr FailureTexts kListTreeTexts{"failed to read response body", "GitLab API error (HTTP {}): {}",
                                      "GitLab tree page", net::kJsonAnswerLimit};
constexpr FailureTexts kBlobTexts{"failed to read response body", "GitLab API blob error (HTTP {}): {}",
                                  "GitLab blob", net::kFileAnswerLimit};
constexpr FailureTexts kRawFileTexts{"failed to read file content", "GitLab API raw file error (HTTP {}): {}",
                                     "GitLab raw file", net::kFileAnswerLimit};

// A listing longer than this is a server that pages for ever, not a repository.
constexpr int kMaxTreePages = 100000;

}  // namespace

std::string RefOrMain(std::string_view ref) { return ref.empty() ? "main" : std::string(ref); }

// The token must never show in what we report, even when a server echoes it back in a body.
std::string WithoutToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  static constexpr std::string_view kMask = "xxxxx";
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + kMask.size()))
    text.replace(at, token.size(), kMask);
  return text;
}

namespace {

// Every error of this client says it came from GitLab, and none shows the token.
Error scrubbed(const Error& error, const std::string& token) {
  Error clean = token.empty() || error.message().find(token) == std::string::npos
                    ? error
                    : Error(WithoutToken(error.message(), token), error.source(), error.kind(), error.httpStatus());
  return clean.From(ErrorSource::GitLab);
}

std::unexpected<Error> badStatus(const FailureTexts& texts, long status, std::string body, const std::string& token) {
  return Fail(fmt::format(fmt::runtime(texts.BadStatus), status, net::CutForDisplay(WithoutToken(std::move(body), token))),
              ErrorSource::GitLab, ErrorKind::HttpStatus, status);
}

}  // namespace

// The token is marked secret so the HTTP layer never carries it to another origin on a
// redirect. Every GitLab request only reads, so it is safe to send again.
Result<net::HttpResponse> GetAnswer(const Client& client, std::string url, const FailureTexts& texts,
                                    std::function<bool(std::string_view)> bodySink) {
  net::HttpRequest request{.Method = "GET",
                           .Url = std::move(url),
                           .Repeat = net::Repeat::Safe,
                           .AnswerLimit = {texts.AnswerLimit, std::string(texts.Answer)}};
  request.BodySink = std::move(bodySink);
  if (!client.Token.empty()) request.Headers.push_back({"PRIVATE-TOKEN", client.Token, /*secret=*/true});

  auto sent = client.HTTPClient->Send(request);
  if (!sent) {
    const net::HttpFailure& failure = sent.error();
    Error cause = scrubbed(failure.Error, client.Token);
    switch (failure.Stage) {
      case net::FailureStage::BuildRequest:
        return Fail("failed to create request", std::move(cause));
      case net::FailureStage::Send:
        return Fail("GitLab API request failed", std::move(cause));
      case net::FailureStage::ReadBody:
        return Fail(std::string(texts.ReadBody), std::move(cause));
    }
  }
  return std::move(*sent);
}

Result<net::HttpResponse> GetChecked(const Client& client, std::string url, const FailureTexts& texts,
                                     std::function<bool(std::string_view)> bodySink) {
  auto response = GetAnswer(client, std::move(url), texts, std::move(bodySink));
  if (!response) return response;
  if (response->Status < 200 || response->Status > 299)
    return badStatus(texts, response->Status, std::move(response->Body), client.Token);
  return std::move(*response);
}

std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string token, net::HttpClientOptions httpOptions) {
  auto client = std::make_shared<Client>();
  client->BaseURL = baseURL.empty() ? std::string(kDefaultBaseURL) : std::string(baseURL);
  if (client->BaseURL.ends_with('/')) client->BaseURL.pop_back();
  client->Token = std::move(token);
  client->HTTPClient = std::make_shared<net::HttpClient>(std::move(httpOptions));
  return client;
}

Result<std::vector<TreeItem>> Client::ListTree(std::string_view project, std::string_view ref,
                                               std::string_view path) const {
  const std::string escapedProject = EscapeQueryComponent(project);
  std::vector<TreeItem> items;
  for (int page = 1;; ++page) {
    std::string url = fmt::format("{}/api/v4/projects/{}/repository/tree?ref={}&recursive=true&per_page=100&page={}",
                                  BaseURL, escapedProject, EscapeQueryComponent(RefOrMain(ref)), page);
    if (!path.empty()) url += "&path=" + EscapeQueryComponent(path);

    auto response = GetChecked(*this, std::move(url), kListTreeTexts);
    if (!response) return std::unexpected(std::move(response.error()));
    auto pageItems = DecodeTreePage(response->Body);
    if (!pageItems)
      return std::unexpected(
          Error::Wrap("failed to parse tree items", std::move(pageItems.error())).From(ErrorSource::GitLab).Is(ErrorKind::BadAnswer));
    items.insert(items.end(), std::make_move_iterator(pageItems->begin()), std::make_move_iterator(pageItems->end()));

    // The value only says whether there is more; pages are always asked for in sequence, even
    // after an empty page. The page bound only stops a server that would page for ever.
    std::optional<std::string> nextPage = response->HeaderValue("X-Next-Page");
    if (!nextPage || nextPage->empty() || *nextPage == "0") return items;
    if (page >= kMaxTreePages)
      return Fail(fmt::format("GitLab tree listing stopped after {} pages: the server still names a next page "
                              "(X-Next-Page: {}); no repository holds that many entries, so check -gitlab-url "
                              "and the server's paging",
                              kMaxTreePages, Quote(net::CutForDisplay(*nextPage))),
                  ErrorSource::GitLab, ErrorKind::LimitExceeded);
  }
}

Result<std::string> Client::GetRawFile(std::string_view project, std::string_view ref,
                                       std::string_view filePath) const {
  std::string url = fmt::format("{}/api/v4/projects/{}/repository/files/{}/raw?ref={}", BaseURL,
                                EscapeQueryComponent(project), EscapePathSegment(filePath),
                                EscapeQueryComponent(RefOrMain(ref)));
  auto response = GetChecked(*this, std::move(url), kRawFileTexts);
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->Body);
}

// GitLab answers 404 both for a blob it does not hold and for a project the token cannot see;
// only the first is a "no".
Result<bool> Client::HasBlob(std::string_view project, std::string_view blobId) const {
  std::string url = fmt::format("{}/api/v4/projects/{}/repository/blobs/{}", BaseURL, EscapeQueryComponent(project),
                                EscapePathSegment(blobId));
  auto response = GetAnswer(*this, std::move(url), kBlobTexts);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->Status >= 200 && response->Status <= 299) return true;
  if (response->Status == 404 && response->Body.find("404 Blob Not Found") != std::string::npos) return false;
  return badStatus(kBlobTexts, response->Status, std::move(response->Body), Token);
}

}  // namespace docferry::gitlab
