// The HTTP layer's waits and retries against a real server on 127.0.0.1 that answers a scripted
// sequence: how many times each kind of request is sent, and what it ends with.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "net/retry_policy.h"
#include "util/cancel.h"

namespace docferry::net {
namespace {

using fakes::FakeHttpServer;
using fakes::RecordedRequest;
using fakes::RefusedPort;
using fakes::Reply;
using fakes::ReplyQueue;
using namespace std::chrono_literals;

// The product's rules with times shrunk: one second of Retry-After lasts 20 ms.
WaitLimits fastLimits() {
  WaitLimits limits;
  limits.MaxWait = 300ms;
  limits.RateLimitFirst = 10ms;
  limits.RetryFirst = 5ms;
  limits.RetryCap = 50ms;
  limits.RetryAfterSecond = 20ms;
  return limits;
}

// Lines a sink received, from any thread.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

std::string httpDate(std::chrono::seconds fromNow) {
  std::time_t when = std::time(nullptr) + fromNow.count();
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

Reply answer(int status, std::optional<std::string> retryAfter = std::nullopt) {
  Reply reply{.status = status, .body = "answer " + std::to_string(status)};
  if (retryAfter) reply.headers.emplace_back("Retry-After", *retryAfter);
  return reply;
}
Reply reset() { return Reply{.resetConnection = true}; }
Reply tooSlow() { return Reply{.status = 200, .delay = 1500ms}; }  // the client gives up after 250 ms

// What a request of one kind should come to: how often it was sent and how it ended.
struct Expect {
  int attempts;
  long status;  // of the final answer; 0 when none arrived
  FailureKind failure = FailureKind::None;
};

// The server answers `answers` in turn, then 200. Three kinds of request: safe to repeat with
// two retries allowed, a compile (only if not sent) with two retries, and the default of no
// retries. A request the server refused to take is never retried as a compile unless nothing
// was sent.
struct Row {
  std::string name;
  std::vector<Reply> answers;
  Expect safe, compile, noRetries;
  bool refused = false;  // nothing listens on the port
};

TEST(HttpRetries, AnswerSequencesAgainstRequestKinds) {
  const Expect ok2{2, 200};
  const Row rows[] = {
      {"429 with seconds", {answer(429, "1")}, ok2, ok2, ok2},
      {"429 with an HTTP date", {answer(429, httpDate(1s))}, ok2, ok2, ok2},
      {"429 without a value", {answer(429)}, ok2, ok2, ok2},
      {"429 with a value that is no time", {answer(429, "soon")}, ok2, ok2, ok2},
      {"503 with Retry-After", {answer(503, "1")}, ok2, ok2, ok2},
      {"503 without Retry-After", {answer(503)}, ok2, {1, 503}, {1, 503}},
      {"502", {answer(502)}, ok2, {1, 502}, {1, 502}},
      {"504", {answer(504)}, ok2, {1, 504}, {1, 504}},
      {"reset", {reset()}, ok2, {1, 0, FailureKind::Reset}, {1, 0, FailureKind::Reset}},
      {"timeout", {tooSlow()}, ok2, {1, 0, FailureKind::TimedOut}, {1, 0, FailureKind::TimedOut}},
      {"a client error", {answer(400)}, {1, 400}, {1, 400}, {1, 400}},
      {"429 six times", std::vector<Reply>(6, answer(429, "1")), {6, 429}, {6, 429}, {6, 429}},
      {"503 three times", std::vector<Reply>(3, answer(503)), {3, 503}, {1, 503}, {1, 503}},
      {"429, then 502, then 502", {answer(429, "0"), answer(502), answer(502)}, {4, 200}, {2, 502}, {2, 502}},
      {"refused", {}, {3, 0, FailureKind::Refused}, {3, 0, FailureKind::Refused}, {1, 0, FailureKind::Refused}, true},
  };
  struct Kind {
    std::string name;
    Repeat repeat;
    int retries;
    Expect Row::*expect;
  } kinds[] = {{"safe", Repeat::Safe, 2, &Row::safe},
               {"compile", Repeat::OnlyIfNotSent, 2, &Row::compile},
               {"no retries", Repeat::Safe, 0, &Row::noRetries}};

  for (const Row& row : rows) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(row.name + " / " + kind.name);
      const Expect& expect = row.*(kind.expect);
      ReplyQueue queue;
      queue.Add(row.answers);
      FakeHttpServer server([&](const RecordedRequest&) { return queue.Next().value_or(answer(200)); });
      RefusedPort refusedPort;
      Lines notices, trace;
      HttpClient client(HttpClientOptions{.Timeout = 250ms,
                                          .Retries = kind.retries,
                                          .WaitLimits = fastLimits(),
                                          .Notice = notices.sink(),
                                          .Trace = trace.sink()});
      std::string url = (row.refused ? refusedPort.url() : server.url()) + "/api/thing";
      auto result = client.Send(HttpRequest{.Method = "POST", .Url = url, .Body = "{}", .Repeat = kind.repeat});

      if (!row.refused) {
        EXPECT_EQ(server.RequestCount(), static_cast<size_t>(expect.attempts));
      }
      EXPECT_EQ(trace.Get().size(), static_cast<size_t>(expect.attempts));
      EXPECT_EQ(notices.Get().size(), static_cast<size_t>(expect.attempts - 1));  // one per wait or retry
      if (expect.failure == FailureKind::None) {
        ASSERT_TRUE(result) << result.error().Error.message();
        EXPECT_EQ(result->Status, expect.status);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Kind, expect.failure) << result.error().Error.message();
      }
    }
  }
}

// Refused means nothing was sent, so even a compile goes out again, and gets through once the
// server is up.
TEST(HttpRetries, ACompileIsSentAgainWhenTheConnectionWasRefused) {
  RefusedPort port;
  std::unique_ptr<FakeHttpServer> server;
  auto startServer = [&](const std::string&) {
    if (server) return;
    port.Release();
    server = std::make_unique<FakeHttpServer>([](const RecordedRequest&) { return answer(200); },
                                              fakes::FakeHttpServerOptions{.port = port.port()});
  };
  HttpClient client(HttpClientOptions{.Timeout = 2s, .Retries = 1, .WaitLimits = fastLimits(), .Notice = startServer});
  auto result = client.Send(HttpRequest{.Method = "POST", .Url = port.url() + "/compile", .Body = "[]"});
  ASSERT_TRUE(server && server->listening());
  ASSERT_TRUE(result) << result.error().Error.message();
  EXPECT_EQ(result->Status, 200);
  EXPECT_EQ(server->RequestCount(), 1u);
}

// While one request waits out a rate limit, no other request to that server starts: the second
// request, sent while the first waits, reaches the server only after the wait.
TEST(HttpRetries, ARateLimitHoldsBackEveryRequestToThatServer) {
  ReplyQueue queue;
  queue.Add({answer(429, "1")});
  FakeHttpServer server([&](const RecordedRequest&) { return queue.Next().value_or(answer(200)); });
  WaitLimits limits = fastLimits();
  limits.RetryAfterSecond = 400ms;
  limits.MaxWait = 2s;
  Lines notices;
  HttpClient client(HttpClientOptions{.Timeout = 5s, .WaitLimits = limits, .Notice = notices.sink()});

  const auto start = std::chrono::steady_clock::now();
  std::jthread first([&] { EXPECT_TRUE(client.Send(HttpRequest{.Url = server.url() + "/a"})); });
  while (notices.Get().empty()) std::this_thread::sleep_for(1ms);  // the first one is waiting now
  EXPECT_TRUE(client.Send(HttpRequest{.Url = server.url() + "/b"}));
  first.join();

  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const RecordedRequest& request : requests) {
    if (request.path == "/b") {
      EXPECT_GE(request.arrival - start, 380ms) << "sent while the server asked for a pause";
    }
  }
  EXPECT_EQ(notices.Get(), (std::vector<std::string>{fmt::format(
                              "⏳ 127.0.0.1:{} answered 429; waiting 0.4 s before trying again (wait 1 of 5)",
                              server.port())}));
}

// Ctrl-C during a wait ends it at once; the answer that caused the wait is the outcome.
TEST(HttpRetries, ACancelCutsAWaitShort) {
  FakeHttpServer server([](const RecordedRequest&) { return answer(429, "30"); });
  HttpClient client(HttpClientOptions{.Timeout = 5s});
  ScopedCancel cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.Request(SIGINT);
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = client.Send(HttpRequest{.Url = server.url() + "/a", .Repeat = Repeat::Safe});
  auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, 429);
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_LT(waited, 3s);
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    std::optional<std::chrono::milliseconds> wait;
  } cases[] = {
      {"0", 0ms},
      {"1", 1000ms},
      {" 120 ", 120000ms},
      {"99999999999999999999", 86400000ms},  // a day at most: longer is forever, and capped later
      {"Sun, 06 Nov 1994 08:49:39 GMT", 2000ms},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60000ms},
      {"Sun Nov  6 08:49:47 1994", 10000ms},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0ms},  // already past
      {"Fri, 31 Dec 9999 23:59:59 GMT", 86400000ms},  // as good as forever, like a huge number
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now, 1000ms), c.wait) << c.value;
  EXPECT_EQ(ParseRetryAfter("3", now, 20ms), 60ms);
}

TEST(RetryAfter, BackoffGrowsWithJitterUpToItsCap) {
  struct Case {
    int n;
    std::chrono::milliseconds low, high;
  } cases[] = {{1, 375ms, 500ms}, {2, 750ms, 1000ms}, {4, 3000ms, 4000ms}, {7, 22500ms, 30000ms}, {40, 22500ms, 30000ms}};
  for (const Case& c : cases) {
    for (int i = 0; i < 50; ++i) {
      auto wait = Backoff(c.n, 500ms, 30000ms);
      EXPECT_GE(wait, c.low) << c.n;
      EXPECT_LE(wait, c.high) << c.n;
    }
  }
}

}  // namespace
}  // namespace docferry::net
