// Signals and pipes that try to lose the run's report or hang the built program: two Ctrl-C in
// a row, and a -pass-file that is a FIFO, with and without a writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using Clock = std::chrono::steady_clock;

// Waits, up to a deadline, for `condition`; true when it came.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(HostileSignalsEndToEnd, TwoSignalsTenMillisecondsApartStillLeaveTheReport) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) dir.WriteFile("src/R" + std::to_string(i) + ".mac", "ROUTINE R" + std::to_string(i) + "\n");
  const std::string reportPath = dir.MakeDir("out") + "/report.json";
  FakeIris iris(fakes::FakeIrisOptions{.latency = std::chrono::milliseconds(200)});
  auto interruptTwice = [&iris](int pid) {
    if (!waitFor([&] { return iris.RequestCount() >= 2; })) return;  // uploads under way
    kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the scenario: a second Ctrl-C soon after
    kill(pid, SIGINT);
  };
  ProcessResult run = RunProcess({DocferryBinary(), "-dir", dir.path() + "/src", "-endpoint", iris.url(),
                                  "-concurrency", "1", "-report", reportPath},
                                 ProcessOptions{.whileRunning = interruptTwice});
  EXPECT_EQ(run.status, 130) << run.err;
  std::ifstream in(reportPath);
  ASSERT_TRUE(in) << "no report";
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json report = nlohmann::json::parse(text.str());
  EXPECT_EQ(report.at("cancelled"), true);
  EXPECT_EQ(report.at("exit_status"), 130);
  EXPECT_EQ(report.at("documents").size(), 20u);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/out")) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "report.json");  // no temporary file left
  }
  EXPECT_EQ(entries, 1u);
}

struct FifoFixture {
  FakeIris iris{fakes::FakeIrisOptions{.user = "dev", .password = "s3cret-pass"}};
  TempDir dir;
  std::string fifo = dir.path() + "/pw";
  FifoFixture() {
    dir.WriteFile("src/A.mac", "ROUTINE A\n");
    mkfifo(fifo.c_str(), 0600);
  }
  std::vector<std::string> args() const {
    return {DocferryBinary(), "-dir", dir.path() + "/src", "-endpoint", iris.url(), "-user", "dev",
            "-pass-file", fifo, "-compile=false"};
  }
};

TEST(HostileSignalsEndToEnd, PasswordFromAFifoWithAWriter) {
  FifoFixture f;
  std::jthread writer([&f] {
    int fd = open(f.fifo.c_str(), O_WRONLY);  // waits for the program to open its end
    (void)!write(fd, "s3cret-pass\n", 12);
    close(fd);
  });
  ProcessResult run = RunProcess(f.args());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("   ✓ Uploaded [A.mac]\n"), std::string::npos);
}

TEST(HostileSignalsEndToEnd, WaitForAFifoWithoutAWriterIsCutShortBySigterm) {
  FifoFixture f;
  Clock::time_point signalled;
  auto terminateOnceWaiting = [&](int pid) {
    // The program waits once it holds the FIFO open.
    auto holdsFifo = [&] {
      std::error_code error;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (std::filesystem::read_symlink(fd.path(), error) == f.fifo) return true;
      }
      return false;
    };
    if (!waitFor(holdsFifo)) return;
    signalled = Clock::now();
    kill(pid, SIGTERM);
  };
  ProcessResult run = RunProcess(f.args(), ProcessOptions{.whileRunning = terminateOnceWaiting});
  EXPECT_EQ(run.status, 143) << run.err;
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(3));  // not the 10 s limit
  EXPECT_EQ(run.err, "❌ Error: reading the password from " + f.fifo + " was cut short by a signal\n");
  EXPECT_TRUE(f.iris.Requests().empty());
}

}  // namespace
}  // namespace docferry::testing
