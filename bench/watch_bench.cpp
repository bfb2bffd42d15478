// Watch-mode benchmark: the built docferry -watch against the stand-in Atelier server (in this
// process, 5 ms latency per request) over a generated tree of 2,000 class files.
//
//  1. SAMPLES single-file saves (default 50), one at a time: the median time from the end of
//     the file's write to its upload arriving at the server; the figure is at most 300 ms
//     (the 200 ms quiet period plus the requests).
//  2. SAVES saves in a row (default 1,000): the watcher's resident memory after them against
//     where it stood before them; the figure is a growth of at most 5 MB.
//
//   watch_bench [BUILD_DIR]        (default: build)     bench/watch_bench.sh runs it
//   FILES=n SAMPLES=n SAVES=n      smaller runs while working on it
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_iris.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

std::string classText(int index, int revision) {
  std::string text = fmt::format("Class Bench.P{:02}.C{:04} Extends %RegisteredObject\n{{\n\n", index / 100, index);
  for (int m = 0; m < 12; ++m)
    text += fmt::format("ClassMethod M{}() As %Integer\n{{\n  quit {} + {}\n}}\n\n", m, m, revision);
  return text + "}\n";
}

std::string fileOf(const std::string& root, int index) {
  return fmt::format("{}/src/P{:02}/C{:04}.cls", root, index / 100, index);
}

std::string docOf(int index) { return fmt::format("Bench.P{:02}.C{:04}.cls", index / 100, index); }

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

long residentKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : "build";
  const int files = envNumber("FILES", 2000), samples = envNumber("SAMPLES", 50), saves = envNumber("SAVES", 1000);
  const std::string docferry = build + "/docferry";
  if (access(docferry.c_str(), X_OK) != 0) {
    fmt::print(stderr, "missing {}: build it first\n", docferry);
    return 1;
  }
  const std::string work = fs::temp_directory_path() / fmt::format("watch_bench.{}", getpid());
  for (int i = 0; i < files; ++i) {
    fs::create_directories(fs::path(fileOf(work, i)).parent_path());
    writeFile(fileOf(work, i), classText(i, 0));
  }

  docferry::fakes::FakeIris server({.latency = 5ms, .fixedClock = false, .recordBodies = false, .keepRecords = false});
  std::vector<std::string> args = {docferry, "-dir", work + "/src", "-endpoint", server.url(), "-pass", "pw", "-watch"};
  std::vector<char*> argvChild;
  for (std::string& arg : args) argvChild.push_back(arg.data());
  argvChild.push_back(nullptr);
  const std::string errLog = work + "/watch.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argvChild[0], &actions, nullptr, argvChild.data(), environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", docferry);
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto stop = [&](int status) {
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
    fs::remove_all(work);
    return status;
  };

  const auto syncStarted = Clock::now();
  if (!waitFor([&] { return readAll(errLog).find("Watching") != std::string::npos; }, 300s)) {
    fmt::print(stderr, "the first sync did not finish:\n{}\n", readAll(errLog));
    return stop(1);
  }
  fmt::print("first sync of {} files: {:.1f} s\n", files,
             std::chrono::duration<double>(Clock::now() - syncStarted).count());

  // One save of file `index`, then its upload and the end of its compile: the watch is idle again.
  int revision = 0;
  auto save = [&](int index) -> std::optional<Clock::duration> {
    const size_t before = server.UploadsOf(docOf(index)).count;
    writeFile(fileOf(work, index), classText(index, ++revision));
    const auto written = Clock::now();
    if (!waitFor([&] { return server.UploadsOf(docOf(index)).count > before; }, 30s)) return std::nullopt;
    const auto took = server.UploadsOf(docOf(index)).lastArrival - written;
    if (!waitFor(
            [&] {
              return server.LastCompiledDocuments() == std::vector<std::string>{docOf(index)} &&
                     server.WorksInProgress() == 0;
            },
            30s))
      return std::nullopt;
    return took;
  };

  std::vector<double> millis;
  for (int s = 0; s < samples; ++s) {
    auto took = save((s * 37) % files);
    if (!took) {
      fmt::print(stderr, "save {} never reached the server:\n{}\n", s, readAll(errLog));
      return stop(1);
    }
    millis.push_back(std::chrono::duration<double, std::milli>(*took).count());
  }
  std::sort(millis.begin(), millis.end());
  const double median = millis[millis.size() / 2];
  fmt::print(
      "write to upload over {} saves: median {:.0f} ms (fastest {:.0f}, slowest {:.0f}); limit 300 ms: "
      "{:.2f} x the limit -> {}\n",
      samples, median, millis.front(), millis.back(), median / 300.0, median <= 300.0 ? "met" : "MISSED");

  const long startKiB = residentKiB(pid);
  long peakKiB = startKiB;
  for (int s = 0; s < saves; ++s) {
    if (!save((s * 53 + 11) % files)) {
      fmt::print(stderr, "save {} of the run never reached the server:\n{}\n", s, readAll(errLog));
      return stop(1);
    }
    peakKiB = std::max(peakKiB, residentKiB(pid));
  }
  const long endKiB = residentKiB(pid);
  const double growthMB = static_cast<double>(endKiB - startKiB) / 1024.0;
  fmt::print(
      "resident memory over {} saves: {:.1f} MB before, {:.1f} MB after (peak {:.1f} MB): growth {:.2f} MB; "
      "limit 5 MB: {:.2f} x the limit -> {}\n",
      saves, startKiB / 1024.0, endKiB / 1024.0, peakKiB / 1024.0, growthMB, growthMB / 5.0,
      growthMB <= 5.0 ? "met" : "MISSED");
  return stop(median <= 300.0 && growthMB <= 5.0 ? 0 : 1);
}
