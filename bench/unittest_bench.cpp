// unittest_bench: docferry's own cost of reading and reporting a large unit-test run.
//
//   unittest_bench [CLASSES] [METHODS] [POLLS]     (default 200 10 20)
//
// A fake server in a child process (so its memory and CPU are not counted) holds CLASSES test
// classes of METHODS methods each, one in seven failing, and hands their results out over
// POLLS polls. This process runs the tests stage against it, with its lines going to
// /dev/null, then builds the -report `tests` object and the JUnit suites and writes both out.
// Printed: the CPU time of that work (the thread that did it), the figure that must stay under
// 0.2 s, and the process's peak memory before and after. unittest_bench.sh runs it, and
// measures a whole deploy's peak memory with -test against the same deploy without.
#include <fmt/format.h>
#include <pugixml.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/junit_tests.h"
#include "app/test_report.h"
#include "fakes/fake_iris.h"
#include "pipeline/unit_tests.h"

namespace {

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The child: serves the classes until the parent closes its end of `done`.
[[noreturn]] void serve(int classes, int methods, int polls, int portOut, int done) {
  docferry::fakes::FakeIris server(docferry::fakes::FakeIrisOptions{.fixedClock = true, .keepRecords = false});
  for (int c = 0; c < classes; ++c) {
    docferry::fakes::TestClassScript testClass{.name = fmt::format("Bench.Tests.C{:03}", c), .methods = {}};
    for (int m = 0; m < methods; ++m) {
      auto ending = (c * methods + m) % 7 == 3 ? docferry::fakes::TestEnding::Fail : docferry::fakes::TestEnding::Pass;
      testClass.methods.push_back({.name = fmt::format("Case{}", m), .ending = ending, .durationMs = 0.25 + m});
    }
    server.AddTestClass(std::move(testClass));
  }
  server.SetUnitTestPolls(polls);
  int port = server.port();
  if (write(portOut, &port, sizeof port) != sizeof port) std::_Exit(1);
  char byte;
  while (read(done, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int classes = argc > 1 ? std::atoi(argv[1]) : 200;
  const int methods = argc > 2 ? std::atoi(argv[2]) : 10;
  const int polls = argc > 3 ? std::atoi(argv[3]) : 20;
  int portPipe[2], donePipe[2];
  if (pipe(portPipe) != 0 || pipe(donePipe) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(portPipe[0]);
    close(donePipe[1]);
    serve(classes, methods, polls, portPipe[1], donePipe[0]);
  }
  close(portPipe[1]);
  close(donePipe[0]);
  int port = 0;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) return 1;

  docferry::pipeline::PipelineConfig config;
  config.AtelierClient = docferry::atelier::NewClient(fmt::format("http://127.0.0.1:{}", port), "", "");
  config.Namespace = "USER";
  std::vector<std::string> names;
  for (int c = 0; c < classes; ++c) names.push_back(fmt::format("Bench.Tests.C{:03}", c));
  if (!config.AtelierClient->ServerInfo()) return 1;  // the connection is up before the clock starts
  const long peakBefore = peakKilobytes();

  std::ofstream sink("/dev/null");
  const double cpuStart = threadCpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  docferry::pipeline::UnitTestOutcome outcome;
  size_t reportBytes = 0;
  {
    docferry::ui::Printer printer(sink, sink);
    using namespace std::chrono_literals;
    outcome = docferry::pipeline::RunUnitTests(config, names, 0ms, printer,
                                               {.FirstPollDelay = 1ms, .MaxPollDelay = 1ms});
    nlohmann::ordered_json report = docferry::app::BuildTestsReport(
        {.Patterns = {"Bench.Tests.*"}, .Classes = names, .Outcome = &outcome, .NotRunBecause = ""});
    std::string json = report.dump(2);
    pugi::xml_document junit;
    docferry::app::AppendTestSuites(junit.append_child("testsuites"), outcome);
    std::ostringstream xml;
    junit.save(xml);
    sink << json << xml.str();
    reportBytes = json.size() + xml.str().size();
  }
  const double cpu = threadCpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const long peakAfter = peakKilobytes();
  close(donePipe[1]);
  waitpid(child, nullptr, 0);

  const size_t expected = static_cast<size_t>(classes) * static_cast<size_t>(methods);
  const bool complete = outcome.Methods.size() == expected;
  fmt::print("{} classes x {} methods over {} polls: {} results read ({} passed, {} failed), {} bytes of reports\n",
             classes, methods, polls, outcome.Methods.size(), outcome.Passed, outcome.Failed, reportBytes);
  fmt::print("docferry CPU time reading and reporting them: {:.3f} s (wall {:.3f} s); {:.2f} of the 0.2 s bound: {}\n",
             cpu, wall, cpu / 0.2, cpu < 0.2 ? "PASS" : "FAIL");
  fmt::print("peak memory: {} KB before the tests, {} KB after ({:.3f}x)\n", peakBefore, peakAfter,
             static_cast<double>(peakAfter) / static_cast<double>(peakBefore));
  return complete && cpu < 0.2 ? 0 : 1;
}
