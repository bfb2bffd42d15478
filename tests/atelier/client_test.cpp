// The Atelier client against the fake IRIS server: what reaches the wire, how answers and
// failures come back, sessions, redirects and concurrent use.
#include "atelier/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "fakes/fake_iris.h"

namespace docferry::atelier {
namespace {

using fakes::FakeIris;
using fakes::RecordedRequest;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

template <typename T>
std::optional<Error> errorOf(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

std::optional<Error> callServerInfo(const Client& c) { return errorOf(c.ServerInfo()); }
std::optional<Error> callUpload(const Client& c) { return errorOf(c.UploadDocument("USER", "Demo.App.cls", {"x"}, true)); }
std::optional<Error> callCompile(const Client& c) { return errorOf(c.CompileDocuments("USER", {"Demo.App.cls"}, "ck")); }

net::HttpClientOptions shortTimeout(std::chrono::milliseconds timeout) {
  net::HttpClientOptions options;
  options.Timeout = timeout;
  options.KeepCookies = true;
  return options;
}

// A port where a socket is bound but not listening: connecting is refused, and no other test
// can start a server there while this holds it.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AtelierBaseURL, IsNormalisedToTheAtelierRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:52773", "http://h:52773/api/atelier"},
      {"http://h:52773/", "http://h:52773/api/atelier"},
      {"http://h//", "http://h//api/atelier"},
      {"http://h/api/atelier", "http://h/api/atelier"},
      {"http://h/api/atelier/", "http://h/api/atelier"},
      {"http://h/api/atelier//", "http://h/api/atelier/"},
      {"http://h/api/atelier/v1/", "http://h/api/atelier/v1"},
      {"http://h/API/ATELIER", "http://h/API/ATELIER/api/atelier"},
      {"http://h/api/atelierx", "http://h/api/atelierx/api/atelier"},
      {"http://h/api", "http://h/api/atelier"},
      {"http://h/api/", "http://h/api/atelier"},
      {"http://h/iris/api", "http://h/iris/api/atelier"},
      {"http://h/apix", "http://h/apix/api/atelier"},
      {"", "/api/atelier"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(NormaliseBaseURL(given), expected) << given;
}

TEST(AtelierNewClient, FillsTheClientAndAppliesOptionsInOrder) {
  auto plain = NewClient("http://h/", "u", "p");
  EXPECT_EQ(plain->BaseURL, "http://h/api/atelier");
  EXPECT_EQ(plain->Username, "u");
  EXPECT_EQ(plain->Password, "p");
  EXPECT_EQ(plain->Namespace, "USER");
  ASSERT_NE(plain->HTTPClient, nullptr);
  EXPECT_EQ(plain->HTTPClient->options().Timeout, 60s);
  EXPECT_TRUE(plain->HTTPClient->options().KeepCookies);

  EXPECT_EQ(NewClient("http://h", "", "", {WithNamespace("")})->Namespace, "USER");
  EXPECT_EQ(NewClient("http://h", "", "", {WithNamespace("%SYS")})->Namespace, "%SYS");
  EXPECT_EQ(NewClient("http://h", "", "", {WithNamespace("A"), WithNamespace(""), WithNamespace("b c")})->Namespace,
            "b c");
  EXPECT_EQ(NewClient("http://h", "", "", {WithHttpOptions(shortTimeout(250ms))})->HTTPClient->options().Timeout, 250ms);
}

class AtelierClientTest : public ::testing::Test {
 protected:
  FakeIris server;

  std::shared_ptr<Client> client(std::vector<ClientOption> options = {}, const std::string& user = "",
                                 const std::string& password = "") {
    return NewClient(server.url(), user, password, options);
  }
  RecordedRequest lastRequest() {
    auto requests = server.Requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? RecordedRequest{} : requests.back();
  }
};

TEST_F(AtelierClientTest, SendsRequestsShapedForTheServer) {
  struct Case {
    std::string what;
    std::function<bool(const Client&)> call;  // true when the call succeeded
    std::string method, target, body;
  };
  const std::string ffffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"server info", [](const Client& c) { return c.ServerInfo().has_value(); }, "GET", "/api/atelier/", ""},
      {"upload into %SYS with escaped name",
       [](const Client& c) { return c.UploadDocument("%SYS", "a/b c.mac", {"x = 1", " quit"}, true).has_value(); },
       "PUT", "/api/atelier/v1/%25SYS/doc/a%2Fb%20c.mac?ignoreConflict=1", R"({"enc":false,"content":["x = 1"," quit"]})"},
      {"empty document, default namespace, no overwrite",
       [](const Client& c) { return c.UploadDocument("", "Empty.inc", {}, false).has_value(); }, "PUT",
       "/api/atelier/v1/SAMPLES/doc/Empty.inc?ignoreConflict=0", R"({"enc":false,"content":[]})"},
      {"a byte that is not UTF-8, markup kept",
       [](const Client& c) { return c.UploadDocument("", "L.mac", {"caf\xE9 <b>&</b>"}, true).has_value(); }, "PUT",
       "/api/atelier/v1/SAMPLES/doc/L.mac?ignoreConflict=1",
       "{\"enc\":false,\"content\":[\"caf" + ffffd + " <b>&</b>\"]}"},
      {"compile with default flags",
       [](const Client& c) { return c.CompileDocuments("", {"L.mac", "Empty.inc"}, "").has_value(); }, "POST",
       "/api/atelier/v1/SAMPLES/action/compile?flags=ck", R"(["L.mac","Empty.inc"])"},
      {"compile flags escaped as a query value",
       [](const Client& c) { return c.CompileDocuments("%SYS", {}, "c k/u").has_value(); }, "POST",
       "/api/atelier/v1/%25SYS/action/compile?flags=c+k%2Fu", "[]"},
  };
  auto atelier = client({WithNamespace("SAMPLES")});
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call(*atelier)) << c.what;
    RecordedRequest request = lastRequest();
    EXPECT_EQ(request.method, c.method) << c.what;
    EXPECT_EQ(request.target, c.target) << c.what;
    EXPECT_EQ(request.body, c.body) << c.what;
    if (c.body.empty()) {
      EXPECT_FALSE(request.HasHeader("content-type")) << c.what;
    } else {
      EXPECT_EQ(request.Header("content-type"), "application/json") << c.what;
    }
    EXPECT_FALSE(request.HasHeader("authorization")) << c.what;
  }
  EXPECT_EQ(server.StoredDocument("%SYS", "a/b c.mac"), (std::vector<std::string>{"x = 1", " quit"}));
  EXPECT_EQ(server.StoredDocument("SAMPLES", "Empty.inc"), std::vector<std::string>{});
}

// A binary document goes to the same address as text, its bytes as base64 pieces.
TEST_F(AtelierClientTest, SendsBinaryContentAsBase64Pieces) {
  auto atelier = client({WithNamespace("SAMPLES")});
  (void)atelier->UploadDocumentBytes("", "Logo.gbl", std::string("\0\xFF", 2), true);
  RecordedRequest request = lastRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/api/atelier/v1/SAMPLES/doc/Logo.gbl?ignoreConflict=1");
  EXPECT_EQ(request.body, R"({"enc":true,"content":["AP8="]})");
  EXPECT_EQ(request.Header("content-type"), "application/json");
}

TEST_F(AtelierClientTest, SendsBasicAuthenticationOnlyWhenACredentialIsSet) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", ""},
      {"u", "p", "Basic dTpw"},
      {"", "pw", "Basic OnB3"},
      {"u", "", "Basic dTo="},
      {"_SYSTEM", "SYS", "Basic X1NZU1RFTTpTWVM="},
  };
  for (const auto& [user, password, expected] : cases) {
    auto atelier = client({}, user, password);
    ASSERT_TRUE(atelier->ServerInfo().has_value());
    ASSERT_TRUE(atelier->UploadDocument("", "A.mac", {}, true).has_value());
    auto requests = server.Requests();
    for (const RecordedRequest& request : {requests.end()[-2], requests.end()[-1]}) {
      EXPECT_EQ(request.HasHeader("authorization"), !expected.empty()) << user << ":" << password;
      EXPECT_EQ(request.Header("authorization"), expected) << user << ":" << password;
    }
  }
}

TEST_F(AtelierClientTest, ReturnsEveryFailureWithItsMessage) {
  struct Case {
    std::string what;
    Reply reply;  // for the operation called
    std::function<std::optional<Error>(const Client&)> call;
    std::string expected;  // the whole message, or its start when it ends in "..."
  };
  Reply htmlPage = fakes::HtmlReply(503, "Service Unavailable");
  std::string statusError = FakeIris::Envelope(
      {{"name", "Demo.App.cls"}, {"status", "ERROR #5903: Cannot save Demo.App.cls"}, {"content", nlohmann::json::array()}});
  const std::vector<Case> cases = {
      {"empty 2xx body", Reply{.body = ""}, callServerInfo, "failed to unmarshal server info: ..."},
      {"trailing content", Reply{.body = "{}{}"}, callServerInfo, "failed to unmarshal server info: ..."},
      {"api as text", Reply{.body = R"({"result":{"content":{"api":"8"}}})"}, callServerInfo,
       R"(failed to unmarshal server info: member "result.content.api": expected an integer within the signed 64-bit range, got string)"},
      {"HTML error page", htmlPage, callServerInfo, "Atelier API error (HTTP 503): " + htmlPage.body},
      {"head then connection closed", Reply{.body = std::string(2000, 'x'), .closeMidBody = true}, callServerInfo,
       "failed to read response body: ..."},
      {"body stalls past the timeout", Reply{.body = std::string(2000, 'x'), .stallMidBody = 20s}, callServerInfo,
       "failed to read response body: ..."},
      {"no answer before the timeout", Reply{.delay = 20s}, callServerInfo, "HTTP request failed: ..."},
      {"empty upload answer", Reply{.status = 201, .body = ""}, callUpload, "failed to unmarshal upload response: ..."},
      {"upload with a status text", Reply{.body = statusError}, callUpload,
       "upload reported status error: ERROR #5903: Cannot save Demo.App.cls"},
      {"locked document", Reply{.status = 423, .body = ""}, callUpload, "Atelier API error (HTTP 423): "},
      {"compile console not a list", Reply{.body = R"({"console":"x"})"}, callCompile,
       "failed to unmarshal compile response: ..."},
      {"compile server error", Reply{.status = 500, .body = "line one\nline two"}, callCompile,
       "Atelier API error (HTTP 500): line one\nline two"},
      {"gateway timeout", Reply{.status = 504, .body = "<html>504</html>", .contentType = "text/html"}, callCompile,
       "Atelier API error (HTTP 504): <html>504</html>"},
  };
  for (const Case& c : cases) {
    FakeIris fake;
    fake.SetServerInfoReply(c.reply);
    fake.SetUploadReply("Demo.App.cls", c.reply);
    fake.SetCompileReply(c.reply);
    // Only the cases that wait for the timeout get a short one: the rest must not race it.
    bool waits = c.reply.delay > 0ms || c.reply.stallMidBody > 0ms;
    auto atelier = NewClient(fake.url(), "", "", {WithHttpOptions(shortTimeout(waits ? 1500ms : 30s))});
    std::optional<Error> error = c.call(*atelier);
    ASSERT_TRUE(error.has_value()) << c.what;
    if (c.expected.ends_with("...")) {
      std::string start = c.expected.substr(0, c.expected.size() - 3);
      EXPECT_THAT(error->message(), StartsWith(start)) << c.what;
      EXPECT_GT(error->message().size(), start.size()) << c.what;
      ASSERT_NE(error->cause(), nullptr) << c.what;
      EXPECT_EQ(start + error->cause()->message(), error->message()) << c.what;
    } else {
      EXPECT_EQ(error->message(), c.expected) << c.what;
    }
  }
}

TEST_F(AtelierClientTest, AnswersOutsideSuccessKeepTheirBodyAndStatus) {
  const std::vector<std::pair<int, bool>> statuses = {{200, true}, {201, true}, {299, true}, {300, false},
                                                     {400, false}, {401, false}, {500, false}};
  auto atelier = client();
  for (const auto& [status, success] : statuses) {
    server.SetServerInfoReply(Reply{.status = status, .body = "body " + std::to_string(status)});
    RequestOutcome outcome = atelier->doRequest("GET", "/", std::nullopt);
    EXPECT_EQ(outcome.Status, status);
    EXPECT_EQ(outcome.Body, "body " + std::to_string(status));
    EXPECT_EQ(outcome.Error.has_value(), !success) << status;
    if (!success) {
      EXPECT_EQ(outcome.Error->message(), fmt::format("Atelier API error (HTTP {}): body {}", status, status));
    }
  }
}

TEST_F(AtelierClientTest, ABaseURLWithMorePathKeepsItAndGetsTheServersHtml404) {
  auto atelier = NewClient(server.url() + "/api/atelier/extra/", "", "");
  RequestOutcome outcome = atelier->doRequest("GET", "/", std::nullopt);
  EXPECT_EQ(lastRequest().target, "/api/atelier/extra/");
  EXPECT_EQ(outcome.Status, 404);
  EXPECT_THAT(outcome.Body, HasSubstr("<h1>Not Found</h1>"));
  ASSERT_TRUE(outcome.Error.has_value());
  EXPECT_EQ(outcome.Error->message(), "Atelier API error (HTTP 404): " + outcome.Body);
}

TEST_F(AtelierClientTest, ABodyReadFailureKeepsTheStatus) {
  server.SetServerInfoReply(Reply{.status = 202, .body = std::string(4000, 'x'), .stallMidBody = 20s});
  auto atelier = client({WithHttpOptions(shortTimeout(1s))});
  auto started = std::chrono::steady_clock::now();
  RequestOutcome outcome = atelier->doRequest("GET", "/", std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(outcome.Status, 202);
  EXPECT_EQ(outcome.Body, "");
  ASSERT_TRUE(outcome.Error.has_value());
  EXPECT_THAT(outcome.Error->message(), StartsWith("failed to read response body: "));
}

TEST_F(AtelierClientTest, APathThatIsAWholeURLIsUsedAsTheURL) {
  FakeIris other;
  auto atelier = client();
  RequestOutcome outcome = atelier->doRequest("GET", other.url() + "/api/atelier/", std::nullopt);
  EXPECT_FALSE(outcome.Error.has_value());
  EXPECT_EQ(other.Requests().size(), 1u);
  EXPECT_TRUE(server.Requests().empty());

  // Only the lower-case scheme names count; anything else is appended to the base URL.
  atelier->doRequest("GET", "HTTP://x/", std::nullopt);
  EXPECT_EQ(lastRequest().target, "/api/atelierHTTP://x/");
}

TEST(AtelierClientFailures, TransportFailuresNeverShowCredentials) {
  RefusedPort refused;
  std::string port = std::to_string(refused.port());
  struct Case {
    std::string baseURL;
    std::string start;     // of the message
    std::string contains;  // where the message names the URL
  };
  const std::string where = "http://127.0.0.1:" + port + "/api/atelier/";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, "HTTP request failed: ", where},
      {"http://admin:topsecret@127.0.0.1:" + port, "HTTP request failed: ", "http://admin:xxxxx@127.0.0.1:" + port},
      {"", "HTTP request failed: unsupported protocol scheme in URL /api/atelier/", ""},
      {"http://:80", "failed to create request: ", "http://:80/api/atelier/"},
  };
  for (const Case& c : cases) {
    auto atelier = NewClient(c.baseURL, "_SYSTEM", "pw-secret", {WithHttpOptions(shortTimeout(2s))});
    for (auto call : {callServerInfo, callUpload, callCompile}) {
      std::optional<Error> error = call(*atelier);
      ASSERT_TRUE(error.has_value()) << c.baseURL;
      EXPECT_THAT(error->message(), StartsWith(c.start)) << c.baseURL;
      EXPECT_THAT(error->message(), HasSubstr(c.contains)) << c.baseURL;
      EXPECT_THAT(error->message(), Not(HasSubstr("topsecret")));
      EXPECT_THAT(error->message(), Not(HasSubstr("pw-secret")));
      EXPECT_NE(error->cause(), nullptr);
    }
  }
}

TEST(AtelierClientFailures, RefusedCredentialsGive401ForEveryOperation) {
  FakeIris server(fakes::FakeIrisOptions{.user = "dev", .password = "right"});
  auto wrong = NewClient(server.url(), "dev", "wrong");
  for (auto call : {callServerInfo, callUpload, callCompile}) {
    std::optional<Error> error = call(*wrong);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "Atelier API error (HTTP 401): ");
  }
  EXPECT_EQ(server.DocumentCount(), 0u);
  EXPECT_TRUE(NewClient(server.url(), "dev", "right")->ServerInfo().has_value());
}

TEST_F(AtelierClientTest, ACompileThatFailsOnTheServerIsReturnedWithItsErrors) {
  auto atelier = client();
  ASSERT_TRUE(atelier->UploadDocument("", "Demo.Bad.cls", {"Class Demo.Bad { COMPILE_ERROR }"}, true));
  ASSERT_TRUE(atelier->UploadDocument("", "Demo.Good.mac", {" quit"}, true));
  Result<CompileResponse> compiled = atelier->CompileDocuments("", {"Demo.Bad.cls", "Demo.Good.mac"}, "ck");
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  ASSERT_EQ(compiled->Status.Errors.size(), 1u);
  EXPECT_EQ(compiled->Status.Errors[0].at("code"), 5030);
  EXPECT_EQ(compiled->Status.Summary, "ERROR #5030: An error occurred while compiling class 'Demo.Bad'");
  EXPECT_THAT(compiled->Console, ::testing::Contains("Detected 1 errors during compilation."));

  server.SetCompileReply(Reply{.body = FakeIris::Envelope(nlohmann::json{{"content", nlohmann::json::array()}}, {},
                                                          {"ERROR #5030: as text"}, "ERROR #5030: as text")});
  compiled = atelier->CompileDocuments("", {"Demo.Bad.cls"}, "ck");
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->Status.Errors, std::vector<nlohmann::json>{"ERROR #5030: as text"});
}

TEST_F(AtelierClientTest, SendsTheSessionCookieBack) {
  auto atelier = client({}, "u", "p");
  ASSERT_TRUE(atelier->ServerInfo().has_value());
  ASSERT_TRUE(atelier->UploadDocument("", "A.mac", {}, true).has_value());
  ASSERT_TRUE(atelier->CompileDocuments("", {"A.mac"}, "").has_value());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].HasHeader("cookie"));
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_THAT(requests[i].Header("cookie"), StartsWith(server.SessionCookieName() + "="));
    EXPECT_EQ(requests[i].Header("authorization"), "Basic dTpw");  // sent every time all the same
  }
  EXPECT_EQ(server.SessionCount(), 1u);
}

TEST_F(AtelierClientTest, ARedirectToAnotherServerDoesNotCarryTheCredentials) {
  FakeIris elsewhere;
  server.SetServerInfoReply(Reply{.status = 307, .headers = {{"Location", elsewhere.url() + "/api/atelier/"}}});
  auto atelier = client({}, "_SYSTEM", "SYS");
  Result<SystemInfoResponse> info = atelier->ServerInfo();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Result.Content.Version, fakes::FakeIrisOptions{}.version);
  EXPECT_TRUE(lastRequest().HasHeader("authorization"));
  auto forwarded = elsewhere.Requests();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_FALSE(forwarded[0].HasHeader("authorization"));
}

TEST_F(AtelierClientTest, UploadsFromSeveralThreadsShareOneClient) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  FakeIris slow(fakes::FakeIrisOptions{.latency = 2ms});
  auto atelier = NewClient(slow.url(), "u", "p");
  ASSERT_TRUE(atelier->ServerInfo().has_value());
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::string line = fmt::format("thread {} document {}", t, i);
          if (!atelier->UploadDocument("", fmt::format("T{}.D{}.mac", t, i), {line}, true)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(slow.DocumentCount(), size_t{kThreads * kPerThread});
  EXPECT_EQ(slow.StoredDocument("USER", "T3.D7.mac"), std::vector<std::string>{"thread 3 document 7"});
  EXPECT_GT(slow.MaxInFlight(), 1);
  EXPECT_LE(slow.MaxInFlight(), kThreads);
  // Connections are reused: one per thread at most, plus the first request's.
  EXPECT_LE(slow.ConnectionCount(), size_t{kThreads + 1});
  EXPECT_EQ(slow.SessionCount(), 1u);
}

}  // namespace
}  // namespace docferry::atelier
