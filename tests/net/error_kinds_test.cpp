// Every failure says where it came from and what happened, in fields a caller reads instead of
// the message: the HTTP layer's kinds against real sockets on 127.0.0.1, and each server client
// naming itself as the source, with the answer's status, through any context wrapped around it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "atelier/client.h"
#include "fakes/fake_http.h"
#include "gitlab/client.h"
#include "net/http_client.h"

namespace docferry {
namespace {

using fakes::FakeHttpServer;
using fakes::RecordedRequest;
using fakes::RefusedPort;
using fakes::Reply;
using namespace std::chrono_literals;

Error sendFailure(const std::string& url, net::HttpClientOptions options = {}, net::AnswerLimit limit = {}) {
  net::HttpClient client(options);
  net::HttpRequest request{.Url = url, .AnswerLimit = limit};
  auto sent = client.Send(request);
  EXPECT_FALSE(sent.has_value()) << url;
  return sent ? Error("no failure") : sent.error().Error;
}

TEST(ErrorKinds, TheHttpLayerSaysWhatHappened) {
  RefusedPort closed;
  FakeHttpServer slow([](const RecordedRequest&) { return Reply{.body = "{}", .delay = 2s}; });
  FakeHttpServer large([](const RecordedRequest&) { return Reply{.body = std::string(4096, 'x')}; });

  Error refused = sendFailure(closed.url() + "/");
  EXPECT_EQ(refused.kind(), ErrorKind::ConnectionRefused) << refused.message();
  EXPECT_TRUE(refused.noAnswer());

  Error unresolved = sendFailure("http://no-such-host.invalid/");
  EXPECT_EQ(unresolved.kind(), ErrorKind::NameNotResolved) << unresolved.message();
  EXPECT_FALSE(unresolved.noAnswer());

  // https:// against a server that answers the handshake in plain http.
  Error plainText = sendFailure("https://127.0.0.1:" + std::to_string(large.port()) + "/");
  EXPECT_EQ(plainText.kind(), ErrorKind::TlsPlainTextAnswer) << plainText.message();

  Error timedOut = sendFailure(slow.url() + "/", net::HttpClientOptions{.Timeout = 200ms});
  EXPECT_EQ(timedOut.kind(), ErrorKind::Timeout) << timedOut.message();
  EXPECT_TRUE(timedOut.noAnswer());

  Error tooLarge = sendFailure(large.url() + "/", {}, net::AnswerLimit{1024, "test answer"});
  EXPECT_EQ(tooLarge.kind(), ErrorKind::LimitExceeded) << tooLarge.message();
  EXPECT_FALSE(tooLarge.noAnswer());
}

TEST(ErrorKinds, EachClientNamesItselfAndTheStatusItWasAnswered) {
  FakeHttpServer refusing([](const RecordedRequest&) { return Reply{.status = 401, .body = "{}"}; });
  RefusedPort closed;

  auto iris = atelier::NewClient(refusing.url() + "/api/atelier", "u", "p");
  auto info = iris->ServerInfo();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().source(), ErrorSource::IrisServer);
  EXPECT_EQ(info.error().kind(), ErrorKind::HttpStatus);
  EXPECT_EQ(info.error().httpStatus(), 401);
  EXPECT_EQ(atelier::AnswerStatusOf(info.error()), 401);
  // Context wrapped around it keeps what it says.
  Error wrapped = Error::Wrap("failed to connect", info.error());
  EXPECT_EQ(wrapped.source(), ErrorSource::IrisServer);
  EXPECT_EQ(atelier::AnswerStatusOf(wrapped), 401);
  EXPECT_EQ(wrapped.cause()->message(), info.error().message());

  auto gone = atelier::NewClient(closed.url() + "/api/atelier", "u", "p")->ServerInfo();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().source(), ErrorSource::IrisServer);
  EXPECT_TRUE(gone.error().noAnswer());
  EXPECT_EQ(atelier::AnswerStatusOf(gone.error()), 0);

  auto gitlab = gitlab::NewClient(refusing.url(), "glpat-secret");
  auto tree = gitlab->ListTree("g/p", "main", "");
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().source(), ErrorSource::GitLab);
  EXPECT_EQ(tree.error().kind(), ErrorKind::HttpStatus);
  EXPECT_EQ(tree.error().httpStatus(), 401);
  // A GitLab answer's status is not the IRIS server's.
  EXPECT_EQ(atelier::AnswerStatusOf(tree.error()), 0);

  auto file = gitlab::NewClient(closed.url(), "glpat-secret")->GetRawFile("g/p", "main", "A.mac");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().source(), ErrorSource::GitLab);
  EXPECT_EQ(file.error().kind(), ErrorKind::ConnectionRefused);
}

}  // namespace
}  // namespace docferry
