// The floor for the GitLab benchmark on this machine: N request/answer exchanges over one
// loopback TCP connection with bare sockets, the answering side waiting L ms before each answer
// (head and body written separately, as the fake GitLab does). Prints wall / (N x L): what the
// kernel and the scheduler cost before any HTTP code runs.
//   gitlab_floor_bench [N] [L_MS]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr size_t kRequestBytes = 200, kHeadBytes = 250, kBodyBytes = 600;

bool readExactly(int fd, char* buffer, size_t size) {
  for (size_t got = 0; got < size;) {
    ssize_t n = read(fd, buffer + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void answerLoop(int listener, std::chrono::milliseconds latency) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as the fake server does
  int connection = accept(listener, nullptr, nullptr);
  int one = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buffer[kBodyBytes] = {};
  while (readExactly(connection, buffer, kRequestBytes)) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + latency);
    if (write(connection, buffer, kHeadBytes) < 0 || write(connection, buffer, kBodyBytes) < 0) break;
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1031;
  const auto latency = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 2);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fmt::print(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  pid_t answerer = fork();
  if (answerer == 0) answerLoop(listener, latency);

  int connection = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  char buffer[kHeadBytes + kBodyBytes] = {};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (write(connection, buffer, kRequestBytes) < 0 || !readExactly(connection, buffer, sizeof buffer)) return 1;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  close(connection);
  waitpid(answerer, nullptr, 0);
  const double ideal = count * std::chrono::duration<double>(latency).count();
  fmt::print("bare sockets: {} exchanges, wall {:.3f} s, latency sum {:.3f} s, ratio {:.4f}\n", count, wall.count(), ideal,
             wall.count() / ideal);
  return 0;
}
