// hostile_server: one of the hostile servers of tests/fakes/hostile_cases.h as a program, for
// bench/hostile_servers.sh. Prints its port on the first line of standard output, then serves
// on 127.0.0.1 until SIGTERM or SIGINT.
//
//   hostile_server CASE      hostile_server --list

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "fakes/hostile_cases.h"

int main(int argc, char** argv) {
  using namespace docferry::fakes;
  if (argc != 2) {
    fmt::print(stderr, "usage: hostile_server CASE | --list\n");
    return 2;
  }
  std::string name = argv[1];
  if (name == "--list") {
    for (const auto& [caseName, about] : HostileCaseNames()) fmt::print("{}\t{}\n", caseName, about);
    return 0;
  }
  RawResponder responder = HostileCase(name);
  if (!responder) {
    fmt::print(stderr, "hostile_server: no case {} (see --list)\n", name);
    return 2;
  }
  // The signals are taken here, by sigwait, so that the server stops cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  HostileServer server(responder);
  if (server.port() == 0) {
    fmt::print(stderr, "hostile_server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  fmt::print("{}\n", server.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
