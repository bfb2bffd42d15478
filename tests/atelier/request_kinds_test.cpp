// Which Atelier requests are sent again, against the fake IRIS server: reads and overwriting
// uploads after transient failures, a compile only when the server said it did not act on it.
#include <gtest/gtest.h>

#include "atelier/client.h"
#include "fakes/fake_iris.h"

namespace docferry::atelier {
namespace {

using fakes::FakeIris;
using fakes::HtmlReply;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;

std::shared_ptr<Client> clientWithRetries(const FakeIris& iris, int retries) {
  net::HttpClientOptions options = ProductHttpOptions();
  options.Timeout = 500ms;
  options.Retries = retries;
  options.WaitLimits.RetryFirst = 5ms;
  options.WaitLimits.RetryAfterSecond = 20ms;
  return NewClient(iris.url(), "dev", "pw", {WithHttpOptions(options)});
}

size_t requestsTo(const FakeIris& iris, const std::string& method, const std::string& pathPart) {
  size_t count = 0;
  for (const RecordedRequest& request : iris.Requests())
    count += request.method == method && request.path.find(pathPart) != std::string::npos;
  return count;
}

Reply withRetryAfter(Reply reply, const std::string& value) {
  reply.headers.emplace_back("Retry-After", value);
  return reply;
}

// Even with retries allowed, a compile goes out again only when the server says it did not
// act on it. The connection it goes on has carried a request before, as in a real run: the
// HTTP library must not quietly resend it either.
TEST(AtelierRequestKinds, ACompileIsSentAgainOnlyWhenTheServerDidNotActOnIt) {
  struct Case {
    std::string name;
    Reply first;
    size_t compiles;
    bool succeeds;
  } cases[] = {
      {"429", withRetryAfter(Reply{.status = 429, .body = ""}, "1"), 2, true},
      {"429 without Retry-After", Reply{.status = 429, .body = ""}, 2, true},
      {"503 with Retry-After", withRetryAfter(HtmlReply(503, "Service Unavailable"), "1"), 2, true},
      {"503", HtmlReply(503, "Service Unavailable"), 1, false},
      {"502", HtmlReply(502, "Bad Gateway"), 1, false},
      {"504", HtmlReply(504, "Gateway Timeout"), 1, false},
      {"reset", Reply{.resetConnection = true}, 1, false},
      {"timeout", Reply{.delay = 2s}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIris iris(fakes::FakeIrisOptions{.user = "dev", .password = "pw"});
    auto client = clientWithRetries(iris, 3);
    ASSERT_TRUE(client->ServerInfo());
    ASSERT_TRUE(client->UploadDocument("USER", "Demo.App.cls", {"Class Demo.App", "{", "}"}, true));
    iris.QueueCompileReplies({c.first});
    auto compiled = client->CompileDocuments("USER", {"Demo.App.cls"}, "ck");
    EXPECT_EQ(compiled.has_value(), c.succeeds) << (compiled ? "" : compiled.error().message());
    EXPECT_EQ(requestsTo(iris, "POST", "/action/compile"), c.compiles);
  }
}

// Reads and uploads that overwrite are safe to repeat; an upload that may not overwrite is not,
// since its second copy would meet the first as a conflict.
TEST(AtelierRequestKinds, ReadsAndOverwritingUploadsAreRetried) {
  FakeIris iris;
  auto client = clientWithRetries(iris, 1);
  iris.QueueServerInfoReplies({HtmlReply(502, "Bad Gateway")});
  EXPECT_TRUE(client->ServerInfo());
  EXPECT_EQ(requestsTo(iris, "GET", "/api/atelier/"), 2u);

  iris.QueueUploadReplies("A.mac", {HtmlReply(503, "Service Unavailable")});
  EXPECT_TRUE(client->UploadDocument("USER", "A.mac", {"x"}, true));
  EXPECT_EQ(requestsTo(iris, "PUT", "/doc/A.mac"), 2u);

  iris.QueueUploadReplies("B.mac", {HtmlReply(503, "Service Unavailable")});
  auto kept = client->UploadDocument("USER", "B.mac", {"x"}, false);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().message().starts_with("Atelier API error (HTTP 503): ")) << kept.error().message();
  EXPECT_EQ(requestsTo(iris, "PUT", "/doc/B.mac"), 1u);
}

}  // namespace
}  // namespace docferry::atelier
