// A raw HTTP/1.1 server on 127.0.0.1 for answers no well-behaved server library sends: bodies
// that never end, encodings nobody asked for, answers that never come. Each request is handed
// to a responder that writes whatever bytes it likes; the connection then waits for the next
// request, until the client closes it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace docferry::fakes {

struct RawRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& lowerName) const;
};

// One client connection, as the responder sees it. Every call gives up once the client has gone
// away or the server is stopping, so a responder that sends for ever still ends.
class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  bool Send(std::string_view bytes);
  // One chunk of a "Transfer-Encoding: chunked" body.
  bool SendChunk(std::string_view bytes);
  // Waits, answering nothing, until the client goes away or the server stops.
  void Hang();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

using RawResponder = std::function<void(const RawRequest&, RawConnection&)>;

class HostileServer {
 public:
  explicit HostileServer(RawResponder responder);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<RawRequest> Requests() const;
  size_t RequestCount() const;

 private:
  void acceptLoop();
  void serve(int fd);
  // Joins the threads of connections that have ended (mutex_ held).
  void reapFinished();

  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  RawResponder responder_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace docferry::fakes
