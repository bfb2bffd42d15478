// fake_gitlab_server: the test GitLab as a program, for the demo and the benchmarks. Serves the
// files of a local folder as one project at any ref on 127.0.0.1 until SIGTERM or SIGINT.
//
//   fake_gitlab_server --root DIR [--project ID:PATH] [--port N] [--port-file FILE]
//                      [--latency-ms N] [--token T] [--rate-limit-every N [--retry-after VALUE]] | --help
//
// --rate-limit-every N answers every N-th API request with 429 and Retry-After VALUE ("1" unless
// given; an empty VALUE sends no Retry-After). GET /_fake/stats answers {"requests":N,
// "tree_requests":N,"file_requests":N,"archive_requests":N,"rate_limited":N,"files_served":N,
// "files_served_more_than_once":N,"max_in_flight":N}.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fakes/fake_gitlab.h"

namespace {

constexpr const char* kUsage =
    "usage: fake_gitlab_server --root DIR [options]\n"
    "Serves the files under DIR as one GitLab project, at any ref, on 127.0.0.1 until SIGTERM or SIGINT.\n"
    "\n"
    "  --root DIR               the project's files (required)\n"
    "  --project ID:PATH        the project's id and path (default 1:grp/app)\n"
    "  --port N                 listen on port N (0, the default: any free port)\n"
    "  --port-file FILE         write the port there once listening\n"
    "  --latency-ms N           answer every request N ms late\n"
    "  --token T                require this token (PRIVATE-TOKEN header)\n"
    "  --rate-limit-every N     answer every N-th API request with 429\n"
    "  --retry-after VALUE      the Retry-After of those answers (default 1; empty: none)\n"
    "  --help                   print this and exit\n"
    "GET /_fake/stats reports the requests the server has seen.\n";

struct Options {
  int port = 0;
  std::string portFile;
  int latencyMs = 0;
  std::string projectId = "1";
  std::string projectPath = "grp/app";
  std::string root;
  std::string token;
  int rateLimitEvery = 0;
  std::string retryAfter = "1";
};

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    try {
      if (name == "--port") {
        options.port = std::stoi(value);
      } else if (name == "--port-file") {
        options.portFile = value;
      } else if (name == "--latency-ms") {
        options.latencyMs = std::stoi(value);
      } else if (name == "--project") {
        size_t colon = value.find(':');
        if (colon == std::string::npos) return false;
        options.projectId = value.substr(0, colon);
        options.projectPath = value.substr(colon + 1);
      } else if (name == "--root") {
        options.root = value;
      } else if (name == "--token") {
        options.token = value;
      } else if (name == "--rate-limit-every") {
        options.rateLimitEvery = std::stoi(value);
      } else if (name == "--retry-after") {
        options.retryAfter = value;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return !options.root.empty();
}

// Written under another name and renamed, so a reader never sees half a number.
bool writePortFile(const std::string& path, int port) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << "\n";
    if (!out) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
  }
  if (!parseOptions(argc, argv, options)) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  // Block the stop signals before the server starts its threads, so they inherit the mask and
  // only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    docferry::fakes::FakeGitLab server(options.port);
    server.AddProject(options.projectId, options.projectPath);
    size_t files = server.AddFolder(options.projectPath, options.root);
    server.SetLatency(std::chrono::milliseconds(options.latencyMs));
    if (!options.token.empty()) server.RequireToken(options.token);
    if (options.rateLimitEvery > 0) server.RateLimitEvery(options.rateLimitEvery, options.retryAfter);
    if (!options.portFile.empty() && !writePortFile(options.portFile, server.port())) {
      fmt::print(stderr, "fake_gitlab_server: cannot write {}\n", options.portFile);
      return 1;
    }
    fmt::print("fake GitLab on {} serving {} files as project {} ({})\n", server.url(), files, options.projectId,
               options.projectPath);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& error) {
    fmt::print(stderr, "fake_gitlab_server: {}\n", error.what());
    return 1;
  }
  return 0;
}
