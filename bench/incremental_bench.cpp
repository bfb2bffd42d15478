// Helper of incremental_bench.sh:
//   incremental_bench stats URL
//       the stand-in server's /_fake/stats answer
//   incremental_bench batch-sweep URL USER PASS DIR W SIZE...
//       the reading step of -skip-unchanged alone over DIR (already deployed), once per batch
//       size: requests made and the median wall time of three runs
//   incremental_bench long-compile DOCFERRY SECONDS DIR
//       starts a stand-in server in this process whose compiles take SECONDS, deploys DIR
//       with the docferry program, and measures how long after the poll that handed it out
//       each console line reached docferry's standard output

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atelier/client.h"
#include "fakes/fake_iris.h"
#include "pipeline/server_copies.h"
#include "scanner/scan.h"
#include "ui/printer.h"

// Runs one of three measurements, chosen by the first argument and the number of arguments. One
// prints the server's statistics as received; another repeats the same comparison at several batch
// sizes, reading the server's request counter on either side of each run. The third hosts the
// server in this process and starts the program as a child, so the moment a line is handed out and
// the moment it comes back through the pipe are read from the same clock. Each measurement's
// return value becomes the exit status.
extern char** environ;

namespace {

using namespace docferry;
using Clock = std::chrono::steady_clock;

int stats(const std::string& url) {
  auto client = atelier::NewClient(url, "", "");
  atelier::RequestOutcome outcome = client->doRequest("GET", url + "/_fake/stats", std::nullopt);
  if (outcome.Error) {
    fmt::print(stderr, "incremental_bench: {}\n", outcome.Error->message());
    return 1;
  }
  fmt::print("{}\n", outcome.Body);
  return 0;
}

// Searches the answer for the key as plain text instead of parsing JSON, then reads the digits
// after it: "requests":42 gives 42. An answer without the key counts as 0.
size_t requestCount(const atelier::Client& client, const std::string& url) {
  atelier::RequestOutcome outcome = client.doRequest("GET", url + "/_fake/stats", std::nullopt);
  std::string key = "\"requests\":";
  size_t at = outcome.Body.find(key);
  return at == std::string::npos ? 0 : std::strtoull(outcome.Body.c_str() + at + key.size(), nullptr, 10);
}

int batchSweep(const std::string& url, const std::string& user, const std::string& password, const std::string& dir,
               int workers, const std::vector<size_t>& sizes) {
  auto files = scanner::ScanLocalDirectory(dir);
  if (!files) {
    fmt::print(stderr, "incremental_bench: {}\n", files.error().message());
    return 1;
  }
  pipeline::PipelineConfig config;
  config.AtelierClient = atelier::NewClient(url, user, password);
  config.Namespace = "USER";
  config.Concurrency = workers;
  // Must succeed before anything is timed; an error ends the sweep before the table heading is
  // printed.
  if (auto info = config.AtelierClient->ServerInfo(); !info) {
    fmt::print(stderr, "incremental_bench: {}\n", info.error().message());
    return 1;
  }
  fmt::print("{:>10} {:>9} {:>14} {:>10}\n", "batch", "requests", "median wall", "unchanged");
  for (size_t size : sizes) {
    std::vector<double> walls;
    // Overwritten by each run, so the row shows the last run's counts beside the median of all
    // three times.
    size_t requests = 0, unchanged = 0;
    for (int run = 0; run < 3; ++run) {
      // Takes the comparison's own messages, which would otherwise mix with the table.
      std::ostringstream out, err;
      ui::Printer printer(out, err);
      // Read before the clock starts, and again only after the time is stored, so neither
      // statistics request adds to the wall time.
      size_t before = requestCount(*config.AtelierClient, url);
      auto started = Clock::now();
      pipeline::Comparison comparison = pipeline::CompareWithServerCopies(config, *files, printer,
                                                                          pipeline::BatchLimits{.Names = size});
      walls.push_back(std::chrono::duration<double>(Clock::now() - started).count());
      requests = requestCount(*config.AtelierClient, url) - before;
      unchanged = 0;
      // An entry can be empty, so it is tested before its flag is read; each true adds 1.
      for (const auto& judged : comparison.Judged) unchanged += judged && judged->Unchanged;
    }
    std::sort(walls.begin(), walls.end());
    // The middle of three sorted times: 0.030, 0.012 and 0.018 s sort to 0.018 in the middle,
    // printed as 18.0ms.
    fmt::print("{:>10} {:>9} {:>12.1f}ms {:>10}\n", size, requests, walls[1] * 1000, unchanged);
  }
  return 0;
}

// Runs the program, handing each line of its standard output to `onLine` as it arrives.
int runWithLines(const std::vector<std::string>& args, const std::function<void(const std::string&)>& onLine) {
  int outPipe[2];
  // Both ends close themselves in the child at exec; only the duplicate made on descriptor 1 stays
  // open there.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv needs writable strings, and its pointers lead into these copies, which must stay
  // unchanged until the spawn returns.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, the read loop below would never see end of file.
  close(outPipe[1]);
  if (rc != 0) return -1;
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(outPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // One read can bring several lines or part of one: "ab\ncd" hands on "ab" and keeps "cd" until
    // its newline arrives.
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      onLine(pending.substr(0, end));
  }
  close(outPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal gives -1, the same as a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int longCompile(const std::string& docferry, int seconds, const std::string& dir) {
  fakes::FakeIris server(fakes::FakeIrisOptions{.fixedClock = false, .compileDuration = std::chrono::seconds(seconds)});
  std::map<std::string, Clock::time_point> printedAt;
  auto started = Clock::now();
  // emplace keeps the first arrival time when the same text is printed again.
  int status = runWithLines({docferry, "-dir", dir, "-endpoint", server.url(), "-pass", "pw"},
                            [&](const std::string& line) { printedAt.emplace(line, Clock::now()); });
  double wall = std::chrono::duration<double>(Clock::now() - started).count();

  double worst = 0;
  size_t lines = 0, missing = 0;
  for (const fakes::ConsoleHandout& handout : server.ConsoleHandouts()) {
    for (const std::string& line : handout.lines) {
      if (line.empty()) continue;
      // The program's output is matched as whole lines, with three spaces before the server's
      // text.
      auto printed = printedAt.find("   " + line);
      if (printed == printedAt.end()) {
        ++missing;
        continue;
      }
      ++lines;
      worst = std::max(worst, std::chrono::duration<double>(printed->second - handout.at).count());
    }
  }
  fmt::print("exit {} after {:.1f} s; {} console lines, {} polls; {} line(s) never printed; "
             "longest delay from poll to printed line {:.3f} s\n",
             status, wall, lines, server.ConsoleHandouts().size(), missing, worst);
  // The wall time must also cover the compile: with 20 seconds asked for, a run that ends after 5
  // fails even if every line was prompt.
  return status == 0 && missing == 0 && worst <= 1.0 && wall >= seconds ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "stats") return stats(args[1]);
  // The mode, five settings and at least one size make seven; the sizes start at index 6.
  if (args.size() >= 7 && args[0] == "batch-sweep") {
    std::vector<size_t> sizes;
    for (size_t i = 6; i < args.size(); ++i) sizes.push_back(std::strtoull(args[i].c_str(), nullptr, 10));
    return batchSweep(args[1], args[2], args[3], args[4], std::atoi(args[5].c_str()), sizes);
  }
  if (args.size() == 4 && args[0] == "long-compile") return longCompile(args[1], std::atoi(args[2].c_str()), args[3]);
  fmt::print(stderr,
             "usage: incremental_bench stats URL | batch-sweep URL USER PASS DIR W SIZE... | "
             "long-compile DOCFERRY SECONDS DIR\n");
  return 2;
}
