#include "fakes/fake_http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <functional>

namespace docferry::fakes {
namespace {

// cpp-httplib serves each connection on one thread for the connection's whole keep-alive
// life. A fixed pool would leave connections beyond its size waiting for an idle one to time
// out, where a real web server takes them all; so a thread is added whenever every thread is busy.
class GrowingThreadPool : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_)
      threads_.emplace_back([this] { work(); });
    else
      wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(const std::string& text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plusIsBlank && text[i] == '+') ? ' ' : text[i];
  }
  return out;
}

// Handler threads scan and rewire the process's descriptor table at the same time (one resets
// its connection while another cuts all of them). Unserialised, one thread's directory
// descriptor can be closed and its number reused while another replaces a descriptor with
// dup2, so every scan and every replacement holds this lock.
std::mutex& descriptorTableMutex() {
  static std::mutex mutex;
  return mutex;
}

// Calls `visit(fd, peer)` for every socket of this process that is a connection to our server
// on `port`, with the peer as "addr:port"; stops early when `visit` returns false. The caller
// holds descriptorTableMutex().
void forEachConnectionTo(int port, const std::function<bool(int fd, const std::string& peer)>& visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    sockaddr_in remote{};
    length = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) continue;  // not a connection
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &remote.sin_addr, address, sizeof address);
    if (!visit(fd, fmt::format("{}:{}", address, ntohs(remote.sin_port)))) break;
  }
  closedir(dir);
}

// cpp-httplib waits for an idle keep-alive connection to time out before a stopped server's
// workers end; cutting our server's open connections lets the destructor return at once.
void shutDownConnectionsTo(int port) {
  std::lock_guard lock(descriptorTableMutex());
  forEachConnectionTo(port, [](int fd, const std::string&) {
    shutdown(fd, SHUT_RDWR);
    return true;
  });
}

// The socket of our server's connection from `peer` ("addr:port"), or -1.
int connectionSocket(int port, const std::string& peer) {
  int found = -1;
  forEachConnectionTo(port, [&](int fd, const std::string& remote) {
    if (remote != peer) return true;
    found = fd;
    return false;
  });
  return found;
}

// Resets the connection from `peer` under cpp-httplib's feet: with lingering off, closing a
// socket sends a TCP reset. The descriptor number is taken over by /dev/null in the same step,
// so the library's later writes go nowhere (rather than raising SIGPIPE) and its own close
// cannot hit an unrelated descriptor that reused the number.
void resetConnection(int port, const std::string& peer) {
  std::lock_guard lock(descriptorTableMutex());
  int fd = connectionSocket(port, peer);
  if (fd < 0) return;
  linger off{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing < 0) return;
  dup2(nothing, fd);
  close(nothing);
}

// cpp-httplib listens with a backlog of 5: when more clients connect at once, the kernel drops
// their connection requests and they retry only a second later. Real web servers queue far
// more, so the fake widens the backlog (listen() again on the bound socket does that).
template <typename Base>
class WideBacklogServer : public Base {
 public:
  using Base::Base;
  void WidenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }
};

}  // namespace

void ReplyQueue::Add(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  for (Reply& reply : replies) replies_.push_back(std::move(reply));
}

std::optional<Reply> ReplyQueue::Next() {
  std::lock_guard lock(mutex_);
  if (replies_.empty()) return std::nullopt;
  Reply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

RefusedPort::RefusedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() { Release(); }

std::string RefusedPort::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void RefusedPort::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool RecordedRequest::HasHeader(const std::string& lowerName) const { return headers.contains(lowerName); }

std::string RecordedRequest::Header(const std::string& lowerName) const {
  auto found = headers.find(lowerName);
  return found == headers.end() ? "" : found->second;
}

Reply HtmlReply(int status, const std::string& title) {
  Reply reply;
  reply.status = status;
  reply.contentType = "text/html";
  reply.body = fmt::format(
      "<!DOCTYPE html>\n<html>\n<head><title>{0} {1}</title></head>\n<body>\n<h1>{1}</h1>\n</body>\n</html>\n", status,
      title);
  return reply;
}

std::string PercentDecode(const std::string& text) { return decode(text, false); }

std::optional<std::string> QueryValue(const std::string& rawQuery, const std::string& name) {
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t end = rawQuery.find('&', start);
    if (end == std::string::npos) end = rawQuery.size();
    std::string pair = rawQuery.substr(start, end - start);
    size_t equals = pair.find('=');
    std::string key = decode(pair.substr(0, equals), true);
    if (!pair.empty() && key == name) return equals == std::string::npos ? "" : decode(pair.substr(equals + 1), true);
    start = end + 1;
  }
  return std::nullopt;
}

std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(value >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
    out += rest == 2 ? kAlphabet[(value >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct FakeHttpServer::State {
  FakeHttpServerOptions options;
  Handler handler;
  std::unique_ptr<httplib::Server> server;
  int port = -1;
  std::thread thread;

  mutable std::mutex mutex;  // guards the records and counters below
  std::vector<RecordedRequest> requests;
  size_t requestCount = 0;
  std::set<std::string> peers;
  int inFlight = 0;
  int maxInFlight = 0;

  mutable std::mutex stopMutex;
  mutable std::condition_variable stopSignal;
  bool stopping = false;

  bool isStopping() const {
    std::lock_guard lock(stopMutex);
    return stopping;
  }

  void SleepUnlessStopping(std::chrono::steady_clock::duration duration) const {
    if (duration.count() <= 0) return;
    // The kernel may wake a sleeper up to 50 us late by default; a benchmark that adds up
    // thousands of 2 ms latencies needs them close to exact.
    thread_local bool preciseTimers = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)preciseTimers;
    std::unique_lock lock(stopMutex);
    stopSignal.wait_for(lock, duration, [&] { return stopping; });
  }

  static RecordedRequest record(const httplib::Request& req) {
    RecordedRequest rec;
    rec.arrival = std::chrono::steady_clock::now();
    rec.method = req.method;
    rec.target = req.target;
    size_t question = rec.target.find('?');
    rec.path = rec.target.substr(0, question);
    if (question != std::string::npos) rec.query = rec.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      auto [slot, inserted] = rec.headers.emplace(lower, value);
      if (!inserted) slot->second += ", " + value;
    }
    rec.body = req.body;
    rec.peer = fmt::format("{}:{}", req.remote_addr, req.remote_port);
    return rec;
  }

  void answer(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.trickleEvery.count() > 0) {
      auto body = std::make_shared<const std::string>(reply.body);
      res.set_content_provider(body->size(), reply.contentType,
                               [this, body, reply](size_t offset, size_t, httplib::DataSink& sink) {
                                 SleepUnlessStopping(reply.trickleEvery);
                                 size_t size = std::min(std::max<size_t>(reply.trickleChunk, 1), body->size() - offset);
                                 return sink.write(body->data() + offset, size);
                               });
      return;
    }
    if (reply.chunked) {
      auto body = std::make_shared<const std::string>(reply.body);
      auto again = std::make_shared<const std::string>(reply.repeatForever);
      res.set_chunked_content_provider(reply.contentType, [this, body, again](size_t offset, httplib::DataSink& sink) {
        constexpr size_t kChunk = 16 * 1024;
        if (offset < body->size()) return sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
        if (!again->empty()) return !isStopping() && sink.write(again->data(), again->size());
        sink.done();
        return true;
      });
      return;
    }
    if (!reply.closeMidBody && reply.stallMidBody.count() <= 0) {
      if (!reply.body.empty()) res.set_content(reply.body, reply.contentType);
      return;
    }
    // The head goes out with the full length declared; the body then breaks off half way.
    auto body = std::make_shared<const std::string>(reply.body);
    size_t half = body->size() / 2;
    res.set_content_provider(body->size(), reply.contentType,
                             [this, body, half, reply](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < half) return sink.write(body->data() + offset, half - offset);
                               if (reply.closeMidBody) return false;
                               SleepUnlessStopping(reply.stallMidBody);
                               return sink.write(body->data() + offset, body->size() - offset);
                             });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = record(req);
    bool control = rec.path.starts_with("/_fake/");
    if (!control) {
      std::lock_guard lock(mutex);
      rec.inFlight = ++inFlight;
      maxInFlight = std::max(maxInFlight, inFlight);
      ++requestCount;
      peers.insert(rec.peer);
      if (options.keepRecords) {
        requests.push_back(rec);
        if (!options.recordBodies) requests.back().body.clear();
      }
    }
    if (!control) SleepUnlessStopping(options.latency);
    Reply reply = handler(rec);
    SleepUnlessStopping(reply.delay);
    if (!control) {
      std::lock_guard lock(mutex);
      --inFlight;
    }
    if (options.log) fmt::print(stderr, "{} {} -> {}\n", rec.method, rec.target, reply.resetConnection ? 0 : reply.status);
    if (reply.resetConnection) {
      resetConnection(port, rec.peer);
      return;
    }
    answer(reply, res);
  }
};

FakeHttpServer::FakeHttpServer(Handler handler, FakeHttpServerOptions options) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.options = std::move(options);
  state.handler = std::move(handler);
  std::function<void()> widenBacklog;
  if (!state.options.certFile.empty() && !state.options.keyFile.empty()) {
    auto server = std::make_unique<WideBacklogServer<httplib::SSLServer>>(state.options.certFile.c_str(),
                                                                          state.options.keyFile.c_str());
    widenBacklog = [raw = server.get()] { raw->WidenBacklog(); };
    state.server = std::move(server);
  } else {
    auto server = std::make_unique<WideBacklogServer<httplib::Server>>();
    widenBacklog = [raw = server.get()] { raw->WidenBacklog(); };
    state.server = std::move(server);
  }
  httplib::Server& server = *state.server;
  if (!server.is_valid()) return;

  server.new_task_queue = [] { return new GrowingThreadPool(); };
  // The library's default closes a connection after 5 requests, which would hide whether the
  // client reuses its connections.
  server.set_keep_alive_max_count(1'000'000);
  server.set_keep_alive_timeout(5);
  // The head and the body go out in separate writes; without this, Nagle and the peer's delayed
  // acknowledgement hold back every answer by tens of milliseconds.
  server.set_tcp_nodelay(true);
  auto route = [&state](const httplib::Request& req, httplib::Response& res) { state.handle(req, res); };
  const std::string anyPath = R"([\s\S]*)";
  server.Get(anyPath, route).Post(anyPath, route).Put(anyPath, route).Patch(anyPath, route).Delete(anyPath, route);
  server.Options(anyPath, route);

  if (state.options.port == 0) {
    state.port = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", state.options.port)) {
    state.port = state.options.port;
  }
  if (state.port <= 0) return;
  widenBacklog();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  state.thread = std::thread([&server, finished] {
    server.listen_after_bind();
    *finished = true;
  });
  // stop() only works once the accept loop runs.
  while (!server.is_running() && !*finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  State& state = *state_;
  {
    std::lock_guard lock(state.stopMutex);
    state.stopping = true;
  }
  state.stopSignal.notify_all();
  if (state.thread.joinable()) {
    state.server->stop();
    shutDownConnectionsTo(state.port);
    state.thread.join();
  }
}

bool FakeHttpServer::listening() const { return state_->port > 0; }

int FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::url() const {
  bool tls = !state_->options.certFile.empty() && !state_->options.keyFile.empty();
  return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", state_->port);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requestCount;
}

size_t FakeHttpServer::ConnectionCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->peers.size();
}

int FakeHttpServer::MaxInFlight() const {
  std::lock_guard lock(state_->mutex);
  return state_->maxInFlight;
}

void FakeHttpServer::SleepUnlessStopping(std::chrono::steady_clock::duration duration) const {
  state_->SleepUnlessStopping(duration);
}

}  // namespace docferry::fakes
