// The GitLab client against a fake GitLab server on 127.0.0.1: what reaches the server (request
// targets, the token header), how pages are followed, and the errors each failure gives.
#include "gitlab/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fakes/fake_gitlab.h"

namespace docferry::gitlab {
namespace {

using fakes::FakeGitLab;
using namespace std::chrono_literals;

// Targets come back in arrival order, path and query as sent, so comparing them with a one-element
// vector checks both the escaping and that exactly one request went out.
std::vector<std::string> targetsOf(const FakeGitLab& fake) {
  std::vector<std::string> targets;
  for (const auto& request : fake.Requests()) targets.push_back(request.target);
  return targets;
}

// The page number of each request in arrival order, or -1 for a request without one. The search
// includes the ampersand so that it passes over per_page: in "&per_page=100&page=1&path=src" it
// finds the second parameter, skips the six characters of "&page=", and atoi stops at the next
// ampersand, giving 1.
std::vector<int> pagesRequested(const FakeGitLab& fake) {
  std::vector<int> pages;
  for (const auto& request : fake.Requests()) {
    size_t at = request.query.find("&page=");
    pages.push_back(at == std::string::npos ? -1 : std::atoi(request.query.c_str() + at + 6));
  }
  return pages;
}

// Keeps the order of the items, so that tests can check the order of a listing as well as its
// content.
std::vector<std::string> pathsOf(const std::vector<TreeItem>& items) {
  std::vector<std::string> paths;
  for (const TreeItem& item : items) paths.push_back(item.Path);
  return paths;
}

// A project of `count` files at the top level, named f000.cls, f001.cls, ...
std::vector<std::string> addFlatProject(FakeGitLab& fake, int count) {
  // The project gets a numeric id and a path; files are then added, and requests made, under the
  // path.
  fake.AddProject("7", "grp/app");
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    // Three digits with leading zeros make the order of adding equal to the order by name, up to
    // 1000 files. The returned list can therefore stand as the expected listing.
    std::string name = fmt::format("f{:03}.cls", i);
    fake.AddFile("grp/app", "main", name, "x");
    paths.push_back(name);
  }
  return paths;
}

// An empty base URL gives the default one. Otherwise a single slash is dropped, and only when it
// is the very last character: of two slashes one stays, and a slash followed by a blank is left
// alone. The token is kept as given, blanks and line break included.
TEST(GitLabNewClient, NormalisesOnlyOneTrailingSlashAndKeepsTheToken) {
  struct Case {
    std::string given, expected;
  } cases[] = {
      {"", std::string(kDefaultBaseURL)},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1"},
      {"http://127.0.0.1:1//", "http://127.0.0.1:1/"},
      {"http://127.0.0.1:1/gitlab/API/v4/ ", "http://127.0.0.1:1/gitlab/API/v4/ "},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.given, " tok \n");
    EXPECT_EQ(client->BaseURL, c.expected) << c.given;
    EXPECT_EQ(client->Token, " tok \n");
    // Stops the test here when there is no HTTP client, since the next checks dereference it.
    ASSERT_TRUE(client->HTTPClient);
    EXPECT_EQ(client->HTTPClient->options().Timeout, 30s);
    EXPECT_FALSE(client->HTTPClient->options().KeepCookies);
  }
}

// One project known as 12345 and grp/app, with files at main and at feature/x. Each case is
// sent once through a base URL without and once with a trailing slash: the targets must match.
TEST(GitLabClientUrls, ProjectsRefsAndPathsAreEscapedTheWayGitLabReadsThem) {
  // The same path, src/cls/A.cls, exists at both refs with different text, so the bytes that come
  // back show which ref was really read.
  FakeGitLab fake;
  fake.AddProject("12345", "grp/app");
  fake.AddFile("grp/app", "main", "src/cls/A.cls", "main A");
  fake.AddFile("grp/app", "main", "src/My Pkg/A.cls", "blank A");
  fake.AddFile("grp/app", "feature/x", "src/cls/A.cls", "feature A");

  // An empty ref is sent as main, and an empty path leaves the path parameter out altogether. The
  // project is one path segment, so its slash becomes %2F; a blank in the path parameter becomes a
  // plus sign, as it stands in the query.
  struct TreeCase {
    std::string project, ref, path, target;
  } treeCases[] = {
      {"12345", "main", "", "/api/v4/projects/12345/repository/tree?ref=main&recursive=true&per_page=100&page=1"},
      {"grp/app", "", "", "/api/v4/projects/grp%2Fapp/repository/tree?ref=main&recursive=true&per_page=100&page=1"},
      {"grp/app", "feature/x", "src/cls",
       "/api/v4/projects/grp%2Fapp/repository/tree?ref=feature%2Fx&recursive=true&per_page=100&page=1&path=src%2Fcls"},
      {"12345", "main", "src/My Pkg",
       "/api/v4/projects/12345/repository/tree?ref=main&recursive=true&per_page=100&page=1&path=src%2FMy+Pkg"},
  };
  // Here the file path is part of the URL path, not of the query, so a blank must become %20 where
  // the tree request has a plus sign. Slashes within the file path become %2F, which keeps the
  // whole path one segment.
  struct FileCase {
    std::string project, ref, filePath, target, bytes;
  } fileCases[] = {
      {"12345", "main", "src/My Pkg/A.cls", "/api/v4/projects/12345/repository/files/src%2FMy%20Pkg%2FA.cls/raw?ref=main",
       "blank A"},
      {"grp/app", "", "src/cls/A.cls", "/api/v4/projects/grp%2Fapp/repository/files/src%2Fcls%2FA.cls/raw?ref=main",
       "main A"},
      {"grp/app", "feature/x", "src/cls/A.cls",
       "/api/v4/projects/grp%2Fapp/repository/files/src%2Fcls%2FA.cls/raw?ref=feature%2Fx", "feature A"},
  };

  for (const std::string& base : {fake.url(), fake.url() + "/"}) {
    auto client = NewClient(base, "");
    for (const TreeCase& c : treeCases) {
      // Without this the targets of earlier cases would still be in the list, and the comparison
      // with a single target would fail.
      fake.ClearRequests();
      auto items = client->ListTree(c.project, c.ref, c.path);
      ASSERT_TRUE(items) << items.error().message();
      EXPECT_FALSE(items->empty()) << c.target;
      EXPECT_EQ(targetsOf(fake), std::vector<std::string>{c.target}) << base;
    }
    for (const FileCase& c : fileCases) {
      fake.ClearRequests();
      auto bytes = client->GetRawFile(c.project, c.ref, c.filePath);
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(*bytes, c.bytes);
      EXPECT_EQ(targetsOf(fake), std::vector<std::string>{c.target}) << base;
    }
  }
}

TEST(GitLabClientPaging, FollowsPagesInOrderAndKeepsTheServersOrder) {
  FakeGitLab fake;
  // With 100 items per page, 250 files make pages of 100, 100 and 50, so a complete listing takes
  // exactly three requests.
  std::vector<std::string> paths = addFlatProject(fake, 250);
  auto items = NewClient(fake.url(), "")->ListTree("grp/app", "main", "");
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(pathsOf(*items), paths);
  EXPECT_EQ(pagesRequested(fake), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ((*items)[0].Type, "blob");
  EXPECT_EQ((*items)[0].Mode, "100644");
  EXPECT_EQ((*items)[0].Name, "f000.cls");
  // The id is checked by length only: 40 characters, as a SHA-1 has in hexadecimal.
  EXPECT_EQ((*items)[0].ID.size(), 40u);
}

// Absent, empty or "0" end the listing; any other value, a number or not, earlier or later,
// leads to the next page in sequence: the value says only whether there is more.
TEST(GitLabClientPaging, NextPageHeaderDecidesOnlyWhetherToGoOn) {
  // The header value put on page 1, the pages then expected to be requested, and the number of
  // items listed. A listing that ends after page 1 has 100 items, a complete one 250. The value
  // "5" must not jump to page 5, "1" must not ask for page 1 again, and "99999999999", too large
  // for a 32-bit integer, must not count as the end.
  struct Case {
    std::optional<std::string> nextPageOnPage1;
    std::vector<int> pages;
    size_t items;
  } cases[] = {
      {std::nullopt, {1}, 100}, {"", {1}, 100},           {"0", {1}, 100},         {"5", {1, 2, 3}, 250},
      {"abc", {1, 2, 3}, 250},  {"1", {1, 2, 3}, 250},    {"-2", {1, 2, 3}, 250},  {"2x", {1, 2, 3}, 250},
      {"99999999999", {1, 2, 3}, 250},
  };
  for (const Case& c : cases) {
    FakeGitLab fake;
    addFlatProject(fake, 250);
    // Only page 1 gets the given value; the pages after it are left to the fake, which is how the
    // listing still ends after page 3.
    fake.SetNextPageOverride(1, c.nextPageOnPage1);
    auto items = NewClient(fake.url(), "")->ListTree("grp/app", "main", "");
    ASSERT_TRUE(items) << items.error().message();
    EXPECT_EQ(items->size(), c.items) << c.nextPageOnPage1.value_or("(absent)");
    EXPECT_EQ(pagesRequested(fake), c.pages) << c.nextPageOnPage1.value_or("(absent)");
  }
}

// An empty page ([] or null) that names a next page adds nothing and the listing goes on; a
// failure on a later page discards everything gathered before it.
TEST(GitLabClientPaging, AnEmptyPageWithANextOneGoesOnAndALaterFailureDiscardsEverything) {
  for (std::string empty : {"[]", "null"}) {
    FakeGitLab fake;
    std::vector<std::string> paths = addFlatProject(fake, 250);
    // Status 200 makes this a successful answer with another body, not a failure: page 2 still
    // leads on to page 3 but has no items.
    fake.FailPage(2, 200, empty);
    auto items = NewClient(fake.url(), "")->ListTree("grp/app", "main", "");
    ASSERT_TRUE(items) << empty << ": " << items.error().message();
    // The files of page 2, f100 to f199, are missing: the first 100 are followed directly by the
    // last 50.
    std::vector<std::string> expected(paths.begin(), paths.begin() + 100);
    expected.insert(expected.end(), paths.begin() + 200, paths.end());
    EXPECT_EQ(pathsOf(*items), expected) << empty;
    EXPECT_EQ(pagesRequested(fake), (std::vector<int>{1, 2, 3})) << empty;
  }

  // Pages 1 and 2 have already brought 200 items when page 3 fails. The result must be the error
  // alone, not a shortened listing that a caller could take for the whole tree. Page 3 is asked
  // for once, as this client was made without retries.
  FakeGitLab later;
  addFlatProject(later, 250);
  later.FailPage(3, 500, "boom");
  auto failed = NewClient(later.url(), "")->ListTree("grp/app", "main", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "GitLab API error (HTTP 500): boom");
  EXPECT_EQ(pagesRequested(later), (std::vector<int>{1, 2, 3}));
}

// Waits of a few milliseconds: a rate limit is waited out as in the product, only faster.
net::HttpClientOptions fastWaits(int retries = 0) {
  // The timeout stays that of the product; only the waits shrink. With no retries a transient
  // failure such as a 503 is reported at once, while a rate limit is still waited out.
  net::HttpClientOptions options{.Timeout = kRequestTimeout, .Retries = retries};
  options.WaitLimits.RateLimitFirst = 2ms;
  options.WaitLimits.RetryFirst = 2ms;
  options.WaitLimits.RetryAfterSecond = 10ms;
  return options;
}

// Server answers outside 200-299 carry the status and the whole body, empty or not. A rate
// limit that does not lift within its five waits ends the same way.
TEST(GitLabClientErrors, StatusErrorsQuoteTheWholeBody) {
  FakeGitLab fake;
  fake.AddProject("7", "grp/app");
  fake.AddFile("grp/app", "main", "A.cls", "x");
  auto client = NewClient(fake.url(), "", fastWaits());

  // These three run before any failure is set up, so their answers are the fake's own 404s. An
  // unknown ref gives the same text as an unknown file.
  auto missingProject = client->ListTree("grp/other", "main", "");
  auto missingFile = client->GetRawFile("grp/app", "main", "B.cls");
  auto missingRef = client->GetRawFile("grp/app", "nope", "A.cls");
  fake.FailFile("A.cls", 503, "");
  auto emptyBody = client->GetRawFile("grp/app", "main", "A.cls");
  fake.FailPage(1, 502, "");
  auto emptyTreeBody = client->ListTree("grp/app", "main", "");
  std::string longBody(20000, 'e');
  // The long body shows that the message is not cut off anywhere: all 20000 characters must be in
  // it.
  fake.FailPage(1, 429, longBody);
  auto longTreeBody = client->ListTree("grp/app", "main", "");

  EXPECT_EQ(missingProject.error().message(), R"(GitLab API error (HTTP 404): {"message":"404 Project Not Found"})");
  EXPECT_EQ(missingFile.error().message(), R"(GitLab API raw file error (HTTP 404): {"message":"404 File Not Found"})");
  EXPECT_EQ(missingRef.error().message(), R"(GitLab API raw file error (HTTP 404): {"message":"404 File Not Found"})");
  EXPECT_EQ(emptyBody.error().message(), "GitLab API raw file error (HTTP 503): ");
  EXPECT_EQ(emptyTreeBody.error().message(), "GitLab API error (HTTP 502): ");
  EXPECT_EQ(longTreeBody.error().message(), "GitLab API error (HTTP 429): " + longBody);
  EXPECT_EQ(fake.Requests().size(), 5u + 6u);  // one each, but the 429 six times: five waits, then it stands
}

// Every GitLab request only reads: sent again after a transient failure when retries are on,
// and after a rate limit always.
TEST(GitLabClientRetries, EveryRequestIsSafeToRepeat) {
  FakeGitLab fake;
  fake.AddProject("7", "grp/app");
  fake.AddFile("grp/app", "main", "A.cls", "bytes");
  // The two queued replies are used up first, then the real file is served: a 502, a reset
  // connection and a success make three requests. That is the first attempt plus both retries
  // allowed, so one retry fewer would end in an error.
  fake.QueueFileReplies("A.cls", {fakes::Reply{.status = 502, .body = "bad gateway"}, fakes::Reply{.resetConnection = true}});
  auto bytes = NewClient(fake.url(), "", fastWaits(2))->GetRawFile("grp/app", "main", "A.cls");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "bytes");
  EXPECT_EQ(fake.Requests().size(), 3u);

  fake.ClearRequests();
  fake.QueueFileReplies("A.cls", {fakes::Reply{.status = 429, .body = "{}", .headers = {{"Retry-After", "1"}}}});
  // Retries are off here, yet the request is sent a second time, because a 429 is waited out
  // independently of the retry count.
  bytes = NewClient(fake.url(), "", fastWaits(0))->GetRawFile("grp/app", "main", "A.cls");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(fake.Requests().size(), 2u);
  EXPECT_EQ(fake.FilesServed().at("A.cls"), 1);
}

// The answers have status 200, so the error must come from parsing: one is valid JSON but an
// object, one is a list followed by other text, and one is not JSON at all.
TEST(GitLabClientErrors, AnAnswerThatIsNotATreeListingFailsToParse) {
  FakeGitLab fake;
  addFlatProject(fake, 3);
  auto client = NewClient(fake.url(), "");
  for (std::string body : {R"({"message":"not a list"})", "[] trailing", "<html>"}) {
    fake.FailPage(1, 200, body);
    auto items = client->ListTree("grp/app", "main", "");
    ASSERT_FALSE(items) << body;
    EXPECT_TRUE(items.error().message().starts_with("failed to parse tree items: ")) << items.error().message();
    EXPECT_NE(items.error().cause(), nullptr);
  }
}

// Each moment of failure gives its own context, with the cause kept.
TEST(GitLabClientErrors, FailuresBeforeAndDuringTheAnswerNameTheirMoment) {
  // Each case makes its client in setUp, which may slow down the fake first or ignore it and point
  // elsewhere. The two prefixes differ only when the body is cut short, where a listing and a file
  // download word the error differently.
  struct Case {
    std::string name;
    std::string listTreePrefix, rawFilePrefix;
    std::function<std::shared_ptr<Client>(FakeGitLab&)> setUp;
  } cases[] = {
      {"base URL without a host", "failed to create request: ", "failed to create request: ",
       [](FakeGitLab&) { return NewClient("http://:8080", "secret-token"); }},
      {"base URL with a port that is not a number", "failed to create request: ", "failed to create request: ",
       [](FakeGitLab&) { return NewClient("http://127.0.0.1:80x/", "secret-token"); }},
      {"base URL without a scheme", "GitLab API request failed: ", "GitLab API request failed: ",
       [](FakeGitLab&) { return NewClient("gitlab.example", "secret-token"); }},
      {"nothing listening", "GitLab API request failed: ", "GitLab API request failed: ",
       [](FakeGitLab&) {
         std::string closedUrl = FakeGitLab().url();  // the port is free again once it is destroyed
         return NewClient(closedUrl, "secret-token");
       }},
      {"no answer within the timeout", "GitLab API request failed: ", "GitLab API request failed: ",
       [](FakeGitLab& fake) {
         // The whole answer is held back for 2 s, well past the 300 ms timeout, so the request
         // fails before any answer has begun.
         fake.SetLatency(2s);
         return NewClient(fake.url(), "secret-token", {.Timeout = 300ms});
       }},
      {"body cut short by the timeout", "failed to read response body: ", "failed to read file content: ",
       [](FakeGitLab& fake) {
         // Here the stall comes in the body, after the answer has begun, so the same timeout is
         // reported as a failed read and not as a failed request.
         fake.SetBodyStall(2s);
         return NewClient(fake.url(), "secret-token", {.Timeout = 300ms});
       }},
  };
  for (const Case& c : cases) {
    FakeGitLab fake;
    fake.AddProject("7", "grp/app");
    fake.AddFile("grp/app", "main", "A.cls", "0123456789");
    auto client = c.setUp(fake);
    auto items = client->ListTree("grp/app", "main", "");
    auto bytes = client->GetRawFile("grp/app", "main", "A.cls");
    ASSERT_FALSE(items) << c.name;
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_TRUE(items.error().message().starts_with(c.listTreePrefix)) << c.name << ": " << items.error().message();
    EXPECT_TRUE(bytes.error().message().starts_with(c.rawFilePrefix)) << c.name << ": " << bytes.error().message();
    EXPECT_NE(items.error().cause(), nullptr) << c.name;
    EXPECT_EQ(items.error().message().find("secret-token"), std::string::npos) << c.name;
  }
}

TEST(GitLabClientToken, SentAsPrivateTokenOnlyWhenSet) {
  FakeGitLab fake;
  fake.AddProject("7", "grp/app");
  fake.AddFile("grp/app", "main", "A.cls", "x");
  // Both calls leave the ref empty, which falls back to main, where the file is. The header is
  // looked up in lower case; HTTP header names do not depend on case.
  for (const std::string& token : {std::string(""), std::string("glpat-abc")}) {
    fake.ClearRequests();
    auto client = NewClient(fake.url(), token);
    ASSERT_TRUE(client->ListTree("grp/app", "", ""));
    ASSERT_TRUE(client->GetRawFile("grp/app", "", "A.cls"));
    for (const auto& request : fake.Requests()) {
      if (token.empty()) {
        EXPECT_FALSE(request.headers.contains("private-token")) << request.target;
      } else {
        EXPECT_EQ(request.headers.at("private-token"), token) << request.target;
      }
    }
    // Guards the loop above, which would pass without checking anything if no request had been
    // recorded.
    EXPECT_EQ(fake.Requests().size(), 2u);
  }
}

TEST(GitLabClientToken, NeverInAnErrorMessage) {
  const std::string token = "glpat-SECRET-42";
  FakeGitLab fake;
  fake.AddProject("7", "grp/app");
  fake.AddFile("grp/app", "main", "A.cls", "x");

  // The fake wants a different token, so the client's own is refused. Comparing the whole message
  // shows that neither token is in it.
  fake.RequireToken("another-token");
  auto refused = NewClient(fake.url(), token)->ListTree("grp/app", "main", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(GitLab API error (HTTP 401): {"message":"401 Unauthorized"})");

  // Some proxies echo the request headers back in their error pages.
  fake.RequireToken(token);
  // The fake now accepts the token, so the request gets as far as this reply. The token stands in
  // it twice, because masking only the first occurrence would still give it away; each one must
  // come out as xxxxx.
  fake.FailFile("A.cls", 400, "bad header PRIVATE-TOKEN: " + token + " (" + token + ")");
  auto echoed = NewClient(fake.url(), token)->GetRawFile("grp/app", "main", "A.cls");
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().message(), "GitLab API raw file error (HTTP 400): bad header PRIVATE-TOKEN: xxxxx (xxxxx)");
}

// A token with a line break would otherwise smuggle extra headers into every request.
TEST(GitLabClientToken, ATokenWithALineBreakIsNeverSent) {
  FakeGitLab fake;
  fake.AddProject("7", "grp/app");
  fake.AddFile("grp/app", "main", "A.cls", "x");
  const std::string token = "glpat-abc\r\nX-Injected: yes";
  // Making the client succeeds even with such a token; the failure comes with each request, before
  // anything is sent. The message must not show even the part of the token before the line break.
  auto client = NewClient(fake.url(), token);
  auto items = client->ListTree("grp/app", "main", "");
  auto bytes = client->GetRawFile("grp/app", "main", "A.cls");
  ASSERT_FALSE(items);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(items.error().message().starts_with("failed to create request: ")) << items.error().message();
  EXPECT_TRUE(bytes.error().message().starts_with("failed to create request: ")) << bytes.error().message();
  EXPECT_EQ(items.error().message().find("glpat-abc"), std::string::npos);
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(GitLabClientToken, ARedirectToAnotherOriginDropsTheToken) {
  FakeGitLab other;
  other.AddProject("7", "grp/app");
  other.AddFile("grp/app", "main", "src/A.cls", "moved");
  FakeGitLab first;
  first.RedirectTo(other.url());

  auto client = NewClient(first.url(), "glpat-abc");
  auto items = client->ListTree("grp/app", "main", "");
  auto bytes = client->GetRawFile("grp/app", "main", "src/A.cls");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The listing is recursive and has an item for the folder as well as one for the file in it.
  EXPECT_EQ(pathsOf(*items), (std::vector<std::string>{"src", "src/A.cls"}));
  EXPECT_EQ(*bytes, "moved");

  // Two requests at each server: the second call starts at the first server again, with the token,
  // and is redirected anew. Dropping the token applies to the redirected request, not to the
  // client.
  ASSERT_EQ(first.Requests().size(), 2u);
  for (const auto& request : first.Requests()) EXPECT_EQ(request.headers.at("private-token"), "glpat-abc");
  ASSERT_EQ(other.Requests().size(), 2u);
  for (const auto& request : other.Requests())
    EXPECT_FALSE(request.headers.contains("private-token")) << request.target;
}

TEST(GitLabClientFiles, BytesComeThroughExactly) {
  // The array holds a NUL in the middle, so the string is built from its size less one, which
  // drops just the terminator; building it from the pointer alone would stop after "c". A
  // hexadecimal escape takes in every hex digit that follows, so a letter from a to f straight
  // after \xc3 would change the bytes.
  static constexpr char kControlAndInvalid[] = "a\r\nb\rc\0d\xff\xfe\xc3(\r\n";
  std::string everyByte;
  // 1024 rounds of 256 values make 262144 bytes, large enough that the body is unlikely to arrive
  // in one piece.
  for (int round = 0; round < 1024; ++round)
    for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"zero bytes", ""},
      {"CR, LF, NUL and invalid UTF-8", std::string(kControlAndInvalid, sizeof kControlAndInvalid - 1)},
      {"every byte value, 256 KiB", everyByte},
  };
  FakeGitLab fake;
  fake.AddProject("7", "grp/app");
  // The case names serve as file names, so their blanks and commas go through the escaping of the
  // file path too.
  for (const Case& c : cases) fake.AddFile("grp/app", "main", c.name + ".bin", c.bytes);
  auto client = NewClient(fake.url(), "");
  for (const Case& c : cases) {
    auto bytes = client->GetRawFile("grp/app", "main", c.name + ".bin");
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().message();
    EXPECT_EQ(*bytes, c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace docferry::gitlab
