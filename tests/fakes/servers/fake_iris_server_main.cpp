// fake_iris_server: the stand-in Atelier server as a program, for the demo and the benchmarks.
// Listens on 127.0.0.1 until SIGTERM or SIGINT; GET /_fake/stats reports what it has seen.
//
//   fake_iris_server [--port N] [--port-file PATH] [--latency-ms N] [--user U --password P] [--log]
//                    [--fixed-clock] [--discard-content] [--compile-seconds N] [--no-work-queue]
//                    [--no-docs-endpoint] [--refuse-uploads-percent P] [--seed-doc NAME[@DB]]...
//                    [--lock-doc NAME]... [--api N] [--test-class CLASS:METHOD[=ENDING],...]...
//                    [--test-polls N] [--test-flood N] [--retry-after N] [--namespace NAME]...
//                    [--web-app [NS:]PATH]... [--no-cspapps] | --help
//
// --compile-seconds N: a compile through the work queue takes N seconds, its console lines
// handed out over that time. --no-work-queue / --no-docs-endpoint: answer 404 there, as a
// server without the work queue or an old server without POST .../docs does.
// --refuse-uploads-percent P answers that share of uploads (spread evenly) with 503 and no
// Retry-After, as a server out of licence slots does.
// --seed-doc NAME[@DB] puts a one-line document in namespace USER before the first request, in
// database DB (a mapped or library database) or in the namespace's own. --lock-doc NAME makes
// deleting that document fail as for a locked one (423, or the lock's error in its item).
// --api N: the Atelier API version the server reports; below 8 a unit-test request gets 404.
// --test-class Demo.Tests.Math:Add,Div=fail,Mod=fail-no-location,Sqrt=error,Big=skip puts a
// test class on the server whose methods end so (pass when no ending is given).
// --test-polls N: a unit-test run hands out its results over N polls. --test-flood N: it never
// ends, and each poll hands out N new results (with --retry-after 0, as fast as it is asked).
// --namespace NAME adds a namespace to the server's %SYS and USER.
// --web-app [NS:]PATH gives namespace NS (USER when left out) the web application PATH, in place
// of the usual /csp/user of USER; --no-cspapps answers 404 to the question which applications
// a namespace has, as an older server does.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/fake_iris.h"

namespace {

// What --help prints; the start of every complaint about the options too.
std::string usageText() {
  return fmt::format(
      "usage: fake_iris_server [options]\n"
      "A stand-in for an IRIS server's Atelier API on 127.0.0.1, until SIGTERM or SIGINT.\n"
      "\n"
      "  --port N                    listen on port N (0, the default: any free port)\n"
      "  --port-file PATH            write the port there once listening\n"
      "  --latency-ms N              answer every request N ms late\n"
      "  --user U --password P       require Basic authentication with these credentials\n"
      "  --log                       print each request on standard error\n"
      "  --fixed-clock               give every document the same timestamp\n"
      "  --discard-content           count uploads but keep no document text\n"
      "  --compile-seconds N         a compile through the work queue takes N seconds\n"
      "  --no-work-queue             answer 404 for the work queue, as an older server does\n"
      "  --no-docs-endpoint          answer 404 for POST .../docs, as an older server does\n"
      "  --refuse-uploads-percent P  answer that share of uploads with 503 (no Retry-After)\n"
      "  --seed-doc NAME[@DB]        start with a one-line document NAME in namespace USER\n"
      "                              (in database DB when given); may be repeated\n"
      "  --lock-doc NAME             deleting NAME fails as for a locked document; may be repeated\n"
      "  --api N                     report Atelier API version N (default 8; below 8 no unit tests)\n"
      "  --test-class C:M[=E],...    a test class C with methods M ending E (pass, fail,\n"
      "                              fail-no-location, error or skip; pass when left out); may be repeated\n"
      "  --test-polls N              spread a unit test run's results over N polls\n"
      "  --test-flood N              a unit test run never ends: each poll hands out N new results\n"
      "  --retry-after N             the Retry-After of a work that is still running (default 3)\n"
      "  --namespace NAME            a namespace besides %SYS and USER; may be repeated\n"
      "  --web-app [NS:]PATH         a web application of NS (default USER), replacing /csp/user;\n"
      "                              may be repeated\n"
      "  --no-cspapps                answer 404 for the list of web applications, as an older server does\n"
      "  --help                      print this and exit\n"
      "\n"
      "A document whose text contains {0} uploads fine and then fails to compile, with\n"
      "the errors a real server gives. To see a failing compile in the demo, add one:\n"
      "  printf 'Class Demo.Broken\\n{{\\n// {0}\\n}}\\n' > examples/src/Demo/Broken.cls\n"
      "GET /_fake/stats reports the requests the server has seen.\n",
      docferry::fakes::kCompileErrorMarker);
}

int usage(const std::string& problem) {
  fmt::print(stderr, "fake_iris_server: {}\n{}", problem, usageText());
  return 2;
}

bool parseNumber(const std::string& text, int& out) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535 * 1000) return false;
  out = static_cast<int>(value);
  return true;
}

// "Demo.Tests.Math:Add,Div=fail" as a test class; nothing when the text is not one.
std::optional<docferry::fakes::TestClassScript> parseTestClass(const std::string& text) {
  using docferry::fakes::TestEnding;
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  docferry::fakes::TestClassScript testClass{.name = text.substr(0, colon), .methods = {}};
  size_t start = colon + 1;
  while (start <= text.size()) {
    size_t comma = std::min(text.find(',', start), text.size());
    std::string item = text.substr(start, comma - start);
    size_t equals = item.find('=');
    std::string name = item.substr(0, equals), ending = equals == std::string::npos ? "pass" : item.substr(equals + 1);
    static const std::pair<const char*, TestEnding> kEndings[] = {{"pass", TestEnding::Pass},
                                                                  {"fail", TestEnding::Fail},
                                                                  {"fail-no-location", TestEnding::FailNoLocation},
                                                                  {"error", TestEnding::Error},
                                                                  {"skip", TestEnding::Skip}};
    auto found = std::find_if(std::begin(kEndings), std::end(kEndings), [&](const auto& e) { return ending == e.first; });
    if (name.empty() || found == std::end(kEndings)) return std::nullopt;
    testClass.methods.push_back({.name = name, .ending = found->second});
    start = comma + 1;
  }
  return testClass;
}

}  // namespace

int main(int argc, char** argv) {
  docferry::fakes::FakeIrisOptions options;
  options.fixedClock = false;
  // A benchmark uploads thousands of documents: count requests, keep no copies of them.
  options.keepRecords = false;
  options.recordBodies = false;
  std::string portFile;
  int refusePercent = 0;
  std::vector<std::string> seeds, locks;
  std::vector<docferry::fakes::TestClassScript> testClasses;
  int testPolls = 1;
  bool webAppsNamed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    int number = 0;
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", usageText());
      return 0;
    } else if (arg == "--port") {
      if (!value(text) || !parseNumber(text, number) || number > 65535) return usage("--port needs a port number");
      options.port = number;
    } else if (arg == "--port-file") {
      if (!value(portFile)) return usage("--port-file needs a path");
    } else if (arg == "--latency-ms") {
      if (!value(text) || !parseNumber(text, number)) return usage("--latency-ms needs a number");
      options.latency = std::chrono::milliseconds(number);
    } else if (arg == "--user") {
      if (!value(options.user)) return usage("--user needs a value");
    } else if (arg == "--password") {
      if (!value(options.password)) return usage("--password needs a value");
    } else if (arg == "--log") {
      options.log = true;
    } else if (arg == "--discard-content") {
      options.keepContent = false;
    } else if (arg == "--refuse-uploads-percent") {
      if (!value(text) || !parseNumber(text, refusePercent) || refusePercent > 100)
        return usage("--refuse-uploads-percent needs a number from 0 to 100");
    } else if (arg == "--fixed-clock") {
      options.fixedClock = true;
    } else if (arg == "--compile-seconds") {
      if (!value(text) || !parseNumber(text, number)) return usage("--compile-seconds needs a number");
      options.compileDuration = std::chrono::seconds(number);
    } else if (arg == "--no-work-queue") {
      options.workQueue = false;
    } else if (arg == "--no-docs-endpoint") {
      options.documentsEndpoint = false;
    } else if (arg == "--seed-doc") {
      if (!value(text) || text.empty() || text.front() == '@') return usage("--seed-doc needs NAME or NAME@DB");
      seeds.push_back(text);
    } else if (arg == "--namespace") {
      if (!value(text) || text.empty()) return usage("--namespace needs a name");
      options.namespaces.push_back(text);
    } else if (arg == "--web-app") {
      if (!value(text) || text.find('/') == std::string::npos) return usage("--web-app needs [NS:]PATH, e.g. /csp/user");
      if (!webAppsNamed) options.webApps.clear();
      webAppsNamed = true;
      size_t colon = text.find(':');
      const bool hasNs = colon != std::string::npos && colon < text.find('/');
      options.webApps[hasNs ? text.substr(0, colon) : "USER"].push_back(hasNs ? text.substr(colon + 1) : text);
    } else if (arg == "--no-cspapps") {
      options.webAppsRoute = false;
    } else if (arg == "--lock-doc") {
      if (!value(text) || text.empty()) return usage("--lock-doc needs a document name");
      locks.push_back(text);
    } else if (arg == "--api") {
      if (!value(text) || !parseNumber(text, number)) return usage("--api needs a number");
      options.api = number;
    } else if (arg == "--test-class") {
      std::optional<docferry::fakes::TestClassScript> testClass;
      if (!value(text) || !(testClass = parseTestClass(text)))
        return usage("--test-class needs CLASS:METHOD[=pass|fail|fail-no-location|error|skip],...");
      testClasses.push_back(std::move(*testClass));
    } else if (arg == "--test-polls") {
      if (!value(text) || !parseNumber(text, testPolls) || testPolls < 1) return usage("--test-polls needs a number");
    } else if (arg == "--test-flood") {
      if (!value(text) || !parseNumber(text, options.unitTestFlood)) return usage("--test-flood needs a number");
    } else if (arg == "--retry-after") {
      if (!value(text) || !parseNumber(text, options.retryAfterSeconds)) return usage("--retry-after needs a number");
    } else {
      return usage("unknown option " + arg);
    }
  }

  // Block the stop signals in every thread, so that only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  docferry::fakes::FakeIris server(options);
  if (!server.listening()) {
    fmt::print(stderr, "fake_iris_server: cannot listen on 127.0.0.1:{}\n", options.port);
    return 1;
  }
  server.SetUploadRefusalPercent(refusePercent);
  for (const std::string& seed : seeds) {
    size_t at = seed.find('@');
    std::string name = seed.substr(0, at);
    std::vector<std::string> lines = {name.ends_with(".cls") ? "Class " + name.substr(0, name.size() - 4) : "ROUTINE " + name};
    if (at == std::string::npos)
      server.StoreDocument("USER", name, lines);
    else
      server.StoreDocumentIn("USER", seed.substr(at + 1), name, lines);
  }
  for (const std::string& name : locks) server.LockDocument("USER", name);
  for (docferry::fakes::TestClassScript& testClass : testClasses) server.AddTestClass(std::move(testClass));
  server.SetUnitTestPolls(testPolls);
  if (!portFile.empty()) {
    // Written whole under another name, then renamed, so a reader never sees half a number.
    std::string partial = portFile + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      out << server.port() << "\n";
    }
    if (std::rename(partial.c_str(), portFile.c_str()) != 0) {
      fmt::print(stderr, "fake_iris_server: cannot write {}\n", portFile);
      return 1;
    }
  }
  fmt::print("fake_iris_server listening on {}\n", server.url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}
