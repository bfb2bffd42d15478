/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which parses
 * a request, records it and hands it to the responder, then reads the next from the same buffer.
 * All waiting is done in short polls that recheck a shared stop flag, which is how the destructor
 * gets the threads to finish. One mutex guards both the recorded requests and the list of
 * connections. The responder runs outside that mutex and can be called from several threads at
 * once.
 */
#include "fakes/hostile_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace docferry::fakes {
namespace {

// Bounds each poll, so a waiting thread looks at the stop flag about every 50 ms.
constexpr int kSliceMs = 50;
constexpr size_t kMaxHead = 1024 * 1024;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads until `wanted` bytes are in `buffer` or the head ends; false when the client went away.
bool readMore(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or an interrupted poll only leads back to the check of the stop flag.
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

std::string RawRequest::Header(const std::string& lowerName) const {
  auto found = headers.find(lowerName);
  return found == headers.end() ? "" : found->second;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    pollfd entry{fd_, POLLOUT, 0};
    int ready = poll(&entry, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if (entry.revents & (POLLERR | POLLHUP)) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise SIGPIPE
    // could end the whole test process. A send may take only part of the bytes, and the loop goes
    // on with the rest.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::SendChunk(std::string_view bytes) {
  // Chunk sizes are hexadecimal, so 65536 bytes are announced as "10000". An empty piece would
  // come out as "0", the chunk that ends a body.
  return Send(fmt::format("{:x}\r\n", bytes.size())) && Send(bytes) && Send("\r\n");
}

void RawConnection::Hang() {
  while (!stopping_) {
    pollfd entry{fd_, POLLIN, 0};
    int ready = poll(&entry, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) {
      char byte;
      if (recv(fd_, &byte, 1, MSG_PEEK) <= 0) return;  // the client went away
      // Incoming bytes are thrown away because the end of the stream shows only once everything
      // queued before it has been read.
      char sink[4096];
      if (recv(fd_, sink, sizeof sink, 0) <= 0) return;
    }
  }
}

HostileServer::HostileServer(RawResponder responder) : responder_(std::move(responder)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  // On failure no thread starts and port() stays 0; the constructor does not throw.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 64) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return;
  }
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileServer::~HostileServer() {
  stopping_ = true;
  // The acceptor is joined first, so no connection can be added once the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> connections;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The list is moved out so that the joins run without the mutex. A serve thread may still need
    // it to record a request, and joining while holding it would deadlock.
    connections.swap(connections_);
  }
  for (Connection& connection : connections) connection.thread.join();
  if (listenFd_ >= 0) close(listenFd_);
}

std::string HostileServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<RawRequest> HostileServer::Requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

size_t HostileServer::RequestCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_.size();
}

void HostileServer::acceptLoop() {
  while (!stopping_) {
    pollfd entry{listenFd_, POLLIN, 0};
    if (poll(&entry, 1, kSliceMs) <= 0) continue;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(mutex_);
    reapFinished();
    // The flag is shared with the thread and set as its last step, so reapFinished joins only
    // threads that are about to exit and hardly waits under the mutex.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, fd, done] {
                              serve(fd);
                              *done = true;
                            }),
                            done});
  }
}

void HostileServer::reapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (*it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void HostileServer::serve(int fd) {
  std::string buffer;
  while (!stopping_) {
    size_t headEnd;
    // Bytes left from the previous read may already hold a whole head, so the buffer is searched
    // before more is read.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !readMore(fd, buffer, stopping_)) {
        close(fd);
        return;
      }
    }
    RawRequest request;
    std::string_view head(buffer.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t space = requestLine.find(' ');
    request.method = std::string(requestLine.substr(0, space));
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
    // and 6, which leaves two characters, "/a".
    request.target = std::string(requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1));
    // The last header line has no line break within head, so lineEnd becomes npos and the loop
    // stops before the wrapped start is used.
    for (size_t start = lineEnd + 2; lineEnd != std::string_view::npos && start < head.size();) {
      lineEnd = head.find("\r\n", start);
      std::string_view line =
          head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
      }
      start = lineEnd + 2;
    }
    // A missing header reads as an empty string, which converts to 0: no body.
    size_t length = std::strtoull(request.Header("content-length").c_str(), nullptr, 10);
    buffer.erase(0, headEnd + 4);
    while (buffer.size() < length && readMore(fd, buffer, stopping_)) {
    }
    request.body = buffer.substr(0, std::min(length, buffer.size()));
    buffer.erase(0, request.body.size());
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Recorded before the responder runs, so a request whose answer hangs or never ends is still
      // counted.
      requests_.push_back(request);
    }
    RawConnection connection(fd, stopping_);
    responder_(request, connection);
  }
  close(fd);
}

}  // namespace docferry::fakes
