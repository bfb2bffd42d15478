// The tests stage against the fake server: the lines printed as results arrive, the counts and
// the verdict, and the ways a run ends early (an old server, the time limit, Ctrl-C), each of
// which keeps what arrived and leaves nothing running on the server.
#include "pipeline/unit_tests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <sstream>
#include <thread>

#include "fakes/fake_iris.h"
#include "pipeline/test_selection.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;
using fakes::TestEnding;
using namespace std::chrono_literals;

// Holds what one test prints. Each call of run builds its own config, client and printer, but out
// and err belong to the fixture and keep growing, so a test that runs twice has to empty out
// between the runs to compare the second text alone.
struct Fixture {
  std::ostringstream out, err;
  bool quiet = false;

  // The default timeout of 0ms means no limit. Polls start 10 ms apart and never wait longer than
  // 20 ms, which keeps the tests quick even when a run needs many of them.
  UnitTestOutcome run(const FakeIris& server, std::vector<std::string> classes, std::chrono::milliseconds timeout = 0ms) {
    PipelineConfig config;
    config.AtelierClient = atelier::NewClient(server.url(), "", "");
    config.Namespace = "USER";
    ui::Printer printer(out, err);
    printer.SetQuiet(quiet);
    return RunUnitTests(config, classes, timeout, printer, PollTiming{.FirstPollDelay = 10ms, .MaxPollDelay = 20ms});
  }
};

// Counts the recorded requests with exactly this method whose target contains pathPart. A
// substring is enough because the tests do not know the id the server gives a run: "/work/" finds
// its polls (GET) and its cancellation (DELETE).
size_t requestsLike(const FakeIris& server, const std::string& method, const std::string& pathPart) {
  size_t n = 0;
  for (const fakes::RecordedRequest& r : server.Requests())
    n += r.method == method && r.target.find(pathPart) != std::string::npos;
  return n;
}

// Five methods cover a pass, a failure with a location, one without, a skip and an error. Several
// tests rely on these exact durations: Math adds up to 0.5 + 1.25 = 1.75 ms, and both classes to
// 1203.75 ms.
void addClasses(FakeIris& server) {
  server.AddTestClass({"Demo.Tests.Math", {{"Add", TestEnding::Pass, 0.5}, {"Div", TestEnding::Fail, 1.25}}});
  server.AddTestClass({"Demo.Tests.Text",
                       {{"Big", TestEnding::Skip, 0}, {"Lower", TestEnding::FailNoLocation, 2}, {"Sqrt", TestEnding::Error, 1200}}});
}

TEST(UnitTests, PrintsEveryMethodWithItsFailuresThenTheCounts) {
  FakeIris server;
  addClasses(server);
  // Spreads the results over two polls, so the test sees output in two batches: Add, Div and Big
  // first, then Lower and Sqrt.
  server.SetUnitTestPolls(2);
  Fixture f;
  UnitTestOutcome outcome = f.run(server, {"Demo.Tests.Math", "Demo.Tests.Text"});
  // The order matters here: within each batch the server's console lines come first and the result
  // lines after them, which is why "TestBig skipped" stands above the line for Add. Durations
  // switch to seconds for long times, so 1200 ms and the 1203.75 ms total both read 1.20 s.
  EXPECT_EQ(f.out.str(),
            "\n🧪 Running the tests of 2 class(es)...\n"
            "       TestAdd() begins ...\n"
            "         AssertEquals:Add holds (passed)\n"
            "       TestAdd passed\n"
            "       TestDiv() begins ...\n"
            "         AssertEquals:Div should hold (failed)  <<====\n"
            "       TestDiv failed\n"
            "     Demo.Tests.Math failed\n"
            "       TestBig() begins ...\n"
            "       TestBig skipped\n"
            "   ✅ Demo.Tests.Math Add (0.50 ms)\n"
            "   ❌ Demo.Tests.Math Div (1.25 ms)\n"
            "      ↳ AssertEquals: Div should hold at Demo.Tests.Math.1.int zTestDiv+3\n"
            "   ⏭️  Demo.Tests.Text Big (skipped)\n"
            "       TestLower() begins ...\n"
            "         AssertTrue:Lower should be true (failed)  <<====\n"
            "       TestLower failed\n"
            "       TestSqrt() begins ...\n"
            "         LogStateStatus:ERROR #5002: ObjectScript error: <UNDEFINED>zTestSqrt+2^Demo.Tests.Text.1 *x "
            "(failed)  <<====\n"
            "       TestSqrt failed\n"
            "     Demo.Tests.Text failed\n"
            "   ❌ Demo.Tests.Text Lower (2.00 ms)\n"
            "      ↳ AssertTrue: Lower should be true\n"
            "   ❌ Demo.Tests.Text Sqrt (1.20 s)\n"
            "      ↳ error: ERROR #5002: ObjectScript error: <UNDEFINED>zTestSqrt+2^Demo.Tests.Text.1 *x\n"
            "❌ Tests: 1 passed, 3 failed, 1 skipped in 1.20 s\n");
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(outcome.Passed, 1);
  EXPECT_EQ(outcome.Failed, 3);
  EXPECT_EQ(outcome.Skipped, 1);
  // The sum of all five durations, 0.5 + 1.25 + 0 + 2 + 1200, with the skipped and failed methods
  // included.
  EXPECT_DOUBLE_EQ(outcome.ServerMillis, 1203.75);
  ASSERT_TRUE(outcome.Failure);
  EXPECT_EQ(outcome.Failure->message(), "3 test method(s) failed");
  ASSERT_EQ(outcome.Methods.size(), 5u);
  // Sqrt ended in an error rather than a failed assertion, yet it has the status Failed. That is
  // how Div, Lower and Sqrt make the three failures.
  EXPECT_EQ(outcome.Methods[4].Status, TestStatus::Failed);
  // Counts the server's own lines only, 9 from the first batch and 7 from the second; the heading,
  // the result lines and the final counts are not among them.
  EXPECT_EQ(outcome.ConsoleLines, 16u);
  EXPECT_TRUE(outcome.ClassErrors.empty());
  EXPECT_EQ(requestsLike(server, "GET", "/work/"), 2u);
}

TEST(UnitTests, QuietModeKeepsTheFailedMethodsAndTheCounts) {
  FakeIris server;
  addClasses(server);
  server.AddTestClass({"Demo.Tests.Ok", {{"One", TestEnding::Pass, 3}}});
  Fixture f;
  // Quiet drops the heading, the console lines and the passed methods. Add is therefore missing
  // from the text below but still counted in "1 passed" and in the 1.75 ms.
  f.quiet = true;
  UnitTestOutcome failing = f.run(server, {"Demo.Tests.Math"});
  EXPECT_EQ(f.out.str(),
            "   ❌ Demo.Tests.Math Div (1.25 ms)\n"
            "      ↳ AssertEquals: Div should hold at Demo.Tests.Math.1.int zTestDiv+3\n"
            "❌ Tests: 1 passed, 1 failed, 0 skipped in 1.75 ms\n");
  // Without this the second comparison would also see the first run's text, since both runs write
  // to the same stream.
  f.out.str("");
  UnitTestOutcome passing = f.run(server, {"Demo.Tests.Ok"});
  EXPECT_EQ(f.out.str(), "✅ Tests: 1 passed, 0 failed, 0 skipped in 3.00 ms\n");
  EXPECT_FALSE(passing.Failure);
}

TEST(UnitTests, AClassErrorAndARunThatCouldNotStartFailTheTests) {
  Fixture f;
  // The class's own set-up failed: no method ran.
  std::string classFailed = FakeIris::Envelope(nlohmann::json::parse(
      R"([{"class":"Demo.Tests.Db","status":0,"duration":4,"failures":[],"error":"ERROR #5001: no database"}])"));
  std::mutex bodyLock;  // the server's threads read the answer that the test changes below
  // Any POST starts a run, and every other request gets the current classFailed. The lambda holds
  // references, so assigning a new body later changes the answer without a second server. The lock
  // and the body are declared before the server and so are destroyed after it.
  fakes::FakeHttpServer scripted([&](const fakes::RecordedRequest& request) {
    if (request.method == "POST") return fakes::Reply{.status = 202, .body = FakeIris::Envelope({{"content", {}}}), .headers = {{"Location", "7"}}};
    std::lock_guard<std::mutex> hold(bodyLock);
    return fakes::Reply{.status = 200, .body = classFailed};
  });
  PipelineConfig config;
  config.AtelierClient = atelier::NewClient(scripted.url(), "", "");
  config.Namespace = "USER";
  {
    ui::Printer printer(f.out, f.err);
    UnitTestOutcome outcome = RunUnitTests(config, {"Demo.Tests.Db"}, 0ms, printer);
    // A class error is counted apart from failed methods: the counts stay at zero, but Failure is
    // still set, so a run in which no method ran cannot pass for a success. The class's own 4 ms
    // go into the total time.
    ASSERT_EQ(outcome.ClassErrors.size(), 1u);
    EXPECT_EQ(outcome.Failure->message(), "0 test method(s) failed, 1 class(es) with errors");
  }
  EXPECT_EQ(f.out.str(), "\n🧪 Running the tests of 1 class(es)...\n"
                         "   ❌ Demo.Tests.Db: ERROR #5001: no database\n"
                         "❌ Tests: 0 passed, 0 failed, 0 skipped in 4.00 ms\n");

  // A run the server could not start: errors in the status, no results.
  {
    std::lock_guard<std::mutex> hold(bodyLock);
    classFailed = FakeIris::Envelope({{"content", nlohmann::json::object()}}, {}, {"ERROR #5002: <STORE>"}, "ERROR #5002: <STORE>");
  }
  f.out.str("");
  ui::Printer printer(f.out, f.err);
  UnitTestOutcome outcome = RunUnitTests(config, {"Demo.Tests.Db"}, 0ms, printer);
  // Here the failure comes from the response's status, as there are no results to judge by. The
  // envelope is given the error text twice, and the message shows it once.
  EXPECT_EQ(outcome.Failure->message(), "the test run reported errors: ERROR #5002: <STORE>");
  EXPECT_TRUE(f.out.str().ends_with("❌ The test run reported errors: ERROR #5002: <STORE>\n"
                                    "❌ Tests: 0 passed, 0 failed, 0 skipped in 0.00 ms\n"))
      << f.out.str();
}

TEST(UnitTests, AnOldServerIsToldBeforeAndAt404) {
  atelier::SystemInfoContent info;
  // 7 and 8 are the two sides of the limit; 1 and 9 show that the answer holds further away from
  // it.
  for (int64_t api : {1, 7, 8, 9}) {
    info.API = api;
    std::optional<Error> refused = UnitTestsUnsupported(info);
    EXPECT_EQ(refused.has_value(), api < 8) << api;
    if (refused) {
      EXPECT_EQ(refused->message(), fmt::format("the server reports Atelier API version {}, which cannot run unit "
                                                "tests; -test needs an IRIS server of Atelier API version 8 or later "
                                                "(nothing was uploaded)",
                                                api));
    }
  }

  // The fixture does not call UnitTestsUnsupported, so this run reaches the server and learns of
  // the old version from the 404. That message differs from the early one: it cannot say that
  // nothing was uploaded.
  FakeIris old(FakeIrisOptions{.api = 7});
  Fixture f;
  UnitTestOutcome outcome = f.run(old, {"Demo.Tests.Math"});
  EXPECT_TRUE(outcome.Unsupported);
  EXPECT_EQ(f.out.str(), "\n🧪 Running the tests of 1 class(es)...\n"
                         "❌ Test run request failed: the server answered 404 to the unit-test request; running unit "
                         "tests needs an IRIS server of Atelier API version 8 or later\n");
  // A refused request leaves no run to follow, so polling must not begin.
  EXPECT_EQ(requestsLike(old, "GET", "/work/"), 0u);
}

TEST(UnitTests, TheTimeLimitCancelsTheRunAndKeepsWhatArrived) {
  FakeIris server;
  addClasses(server);
  server.SetUnitTestPolls(1000000);  // far slower than the limit
  Fixture f;
  auto started = std::chrono::steady_clock::now();
  // At 10 to 20 ms a poll, a million polls would take hours, so only the 300 ms limit can end this
  // run.
  UnitTestOutcome outcome = f.run(server, {"Demo.Tests.Math", "Demo.Tests.Text"}, 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);  // the last poll may be cut a moment before the deadline
  // Shows that the call returns soon after the limit instead of waiting for the run to finish; the
  // wide margin allows for a slow machine.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(outcome.TimedOut);
  // The two early endings exclude each other. The time limit sets TimedOut and a Failure; Ctrl-C,
  // in the next test, sets Cancelled and no Failure.
  EXPECT_FALSE(outcome.Cancelled);
  ASSERT_TRUE(outcome.Failure);
  EXPECT_EQ(outcome.Failure->message(), "the tests did not finish within -test-timeout 300ms and were cancelled; "
                                        "raise -test-timeout, or set it to 0 for no limit");
  ASSERT_EQ(outcome.Methods.size(), 1u);  // one result per poll at this pace
  EXPECT_EQ(outcome.Methods[0].Method, "Add");
  // One DELETE and no work in progress together show that the run was stopped on the server, not
  // merely abandoned by the client.
  EXPECT_EQ(requestsLike(server, "DELETE", "/work/"), 1u);
  EXPECT_EQ(server.WorksInProgress(), 0u);
  EXPECT_TRUE(f.out.str().ends_with("   ✅ Demo.Tests.Math Add (0.50 ms)\n"
                                    "❌ Tests cancelled after 300ms; the results that arrived are kept.\n"
                                    "❌ Tests: 1 passed, 0 failed, 0 skipped in 0.50 ms\n"))
      << f.out.str();
}

TEST(UnitTests, CtrlCCancelsTheRunOnTheServerAndKeepsWhatArrived) {
  FakeIris server;
  addClasses(server);
  server.SetUnitTestPolls(1000000);
  Fixture f;
  // Declared before the thread that uses it, so that on leaving the test the jthread is joined
  // first and never touches a destroyed object.
  ScopedCancel cancel;
  // The main thread is blocked in run, so the cancel has to come from another one. Waiting for
  // three polls makes sure that the run is under way and its first result can arrive before the
  // interruption.
  std::jthread interrupt([&] {
    while (requestsLike(server, "GET", "/work/") < 3) std::this_thread::sleep_for(5ms);
    // Hands over the signal number only; no real signal is raised, so the test process itself is
    // not interrupted.
    cancel.Request(SIGINT);
  });
  UnitTestOutcome outcome = f.run(server, {"Demo.Tests.Math"});
  interrupt.join();
  EXPECT_TRUE(outcome.Cancelled);
  EXPECT_FALSE(outcome.TimedOut);
  // A cancel is reported through its flag, not as an error. The last line of the output still
  // carries ❌ although no method failed.
  EXPECT_FALSE(outcome.Failure);
  EXPECT_EQ(outcome.Methods.size(), 1u);
  EXPECT_EQ(requestsLike(server, "DELETE", "/work/"), 1u);
  EXPECT_EQ(server.WorksInProgress(), 0u);
  EXPECT_EQ(f.err.str(), "\n✋ Cancelled by Ctrl-C: the test run was stopped on the server.\n");
  EXPECT_TRUE(f.out.str().ends_with("❌ Tests: 1 passed, 0 failed, 0 skipped in 0.50 ms\n")) << f.out.str();
}

TEST(TestSelection, ChoosesTheTreesClassesByWholeCaseSensitivePatterns) {
  // Sets only the two fields that these cases vary, the document name and the category; everything
  // else keeps its default.
  auto item = [](std::string docName, std::string category) {
    scanner::FileItem file;
    file.DocName = std::move(docName);
    file.Category = std::move(category);
    return file;
  };
  // Math is listed twice and Demo.Tests.mac is no class, so the expected lists also show that
  // duplicates are merged, other categories are left out and the result is sorted: T1 comes before
  // Text because '1' sorts before 'e'.
  const std::vector<scanner::FileItem> tree = {
      item("Demo.Tests.Math.cls", "CLS"), item("Demo.Tests.Text.cls", "CLS"), item("Demo.App.cls", "CLS"),
      item("Demo.Tests.mac", "MAC"),      item("Demo.Tests.T1.cls", "CLS"),   item("Demo.Tests.Math.cls", "CLS")};
  struct Case {
    std::string patterns;
    std::vector<std::string> classes;
    std::string error;
  };
  // Patterns are compared with the class name without ".cls", which is why the last case rejects
  // "Demo.Tests.Math.cls". One pattern without a match fails the whole selection, even beside one
  // that matches such as Demo.App, and the message names only the patterns that matched nothing.
  const Case cases[] = {
      {"Demo.Tests.*", {"Demo.Tests.Math", "Demo.Tests.T1", "Demo.Tests.Text"}, ""},
      {"Demo.Tests.T?", {"Demo.Tests.T1"}, ""},
      {" Demo.App , Demo.Tests.Math", {"Demo.App", "Demo.Tests.Math"}, ""},
      {"*.Math,Demo.Tests.Ma*", {"Demo.Tests.Math"}, ""},
      {"Demo.Tests", {}, R"(-test pattern "Demo.Tests" matches no class of the tree; patterns are case-sensitive and )"
                         R"(match the whole class name (for example 'Demo.Tests.*'))"},
      {"demo.tests.*,Demo.App,Demo.Tests.Math.cls", {},
       R"(-test patterns "demo.tests.*", "Demo.Tests.Math.cls" match no class of the tree; patterns are )"
       R"(case-sensitive and match the whole class name (for example 'Demo.Tests.*'))"},
  };
  for (const Case& c : cases) {
    auto patterns = ParseTestPatterns(c.patterns);
    ASSERT_TRUE(patterns) << c.patterns;
    auto classes = SelectTestClasses(tree, *patterns);
    if (c.error.empty()) {
      ASSERT_TRUE(classes) << c.patterns << ": " << classes.error().message();
      EXPECT_EQ(*classes, c.classes) << c.patterns;
    } else {
      ASSERT_FALSE(classes) << c.patterns;
      EXPECT_EQ(classes.error().message(), c.error);
    }
  }
  // An empty item is refused wherever it stands. Blanks round a comma are trimmed first, so " , "
  // counts as two empty items.
  for (const char* bad : {"", "A,,B", " , "}) {
    auto patterns = ParseTestPatterns(bad);
    ASSERT_FALSE(patterns) << bad;
    EXPECT_TRUE(patterns.error().message().starts_with("invalid value")) << patterns.error().message();
  }
}

}  // namespace
}  // namespace docferry::pipeline
