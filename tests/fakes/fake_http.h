// A real HTTP server on 127.0.0.1 for tests, the demo and benchmarks: it records every request
// as it reached the wire and answers through a handler that returns a scripted Reply (with
// optional delays, stalls and cut-off bodies). The fake IRIS and GitLab servers build on it.
#pragma once

#include <chrono>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace docferry::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // raw request target as received: path and query, still percent-encoded
  std::string path;    // raw path part of target
  std::string query;   // raw query part (after '?'), "" when none
  std::map<std::string, std::string> headers;  // names lower-cased; repeated headers joined by ", "
  std::string body;
  std::chrono::steady_clock::time_point arrival;
  int inFlight = 0;  // requests being handled when this one arrived, itself included
  std::string peer;  // "addr:port" of the client connection

  bool HasHeader(const std::string& lowerName) const;
  // The header's value, or "" when absent.
  std::string Header(const std::string& lowerName) const;
};

struct Reply {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};         // before answering
  bool closeMidBody = false;                  // send the head and half the body, then close
  std::chrono::milliseconds stallMidBody{0};  // send the head and half the body, then stall this long
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers
  bool resetConnection = false;  // no answer at all: the connection is reset, as by a crashing gateway
  // A slow link: the body goes out `trickleChunk` bytes at a time, with this pause before each.
  std::chrono::milliseconds trickleEvery{0};
  size_t trickleChunk = 64;
  bool chunked = false;          // the body in chunks of 16 KiB, with no Content-Length
  // With `chunked`: after the body, these bytes again and again until the client goes away.
  std::string repeatForever{};
};

// Scripted answers for one route: the first request gets the first reply, and so on; once they
// are used up, the route answers as it normally would. Safe to use from connection threads.
class ReplyQueue {
 public:
  void Add(std::vector<Reply> replies);
  // The next scripted reply, or nullopt when none is left.
  std::optional<Reply> Next();

 private:
  std::mutex mutex_;
  std::deque<Reply> replies_;
};

// A port on 127.0.0.1 where connections are refused: a socket is bound there but not listening,
// so no other server can take the port while this holds it.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // Gives the port up, so that a server can start listening there.
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An HTML page, as web servers and gateways send for errors.
Reply HtmlReply(int status, const std::string& title);

// Decodes %XX escapes (and nothing else: "+" stays "+").
std::string PercentDecode(const std::string& text);

// Value of one query parameter in a raw query ("a=1&b=x+y"), decoded with "+" as a blank;
// nullopt when the parameter is absent.
std::optional<std::string> QueryValue(const std::string& rawQuery, const std::string& name);

std::string Base64(const std::string& bytes);

struct FakeHttpServerOptions {
  int port = 0;                           // 0: an ephemeral port
  std::chrono::milliseconds latency{0};   // added to every recorded request before it is handled
  bool recordBodies = true;               // off for benchmarks with large uploads
  bool keepRecords = true;                // off: count requests without keeping them
  bool log = false;                       // one line per request on standard error
  // HTTPS when both are set (PEM files).
  std::string certFile{};
  std::string keyFile{};
};

// Requests to paths below "/_fake/" are the test's own control requests: they are answered but
// not recorded, counted or delayed.
class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit FakeHttpServer(Handler handler, FakeHttpServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool listening() const;  // false when the port could not be bound
  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT" (https for a TLS server), no path

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  size_t ConnectionCount() const;  // distinct client connections (addr:port) seen
  int MaxInFlight() const;

  // Waits up to `duration`, returning early when the server is stopping.
  void SleepUnlessStopping(std::chrono::steady_clock::duration duration) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace docferry::fakes
