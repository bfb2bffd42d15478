// -test through the built program against the fake IRIS server: the test classes run after the
// compile and their verdict decides the exit status; the JSON and JUnit reports carry every
// method; a typo, an old server or a failed compile sends no test request; the time limit and
// Ctrl-C cancel the run on the server and still leave the report; -dry-run and -plan list the
// classes a deploy would run.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;
using fakes::TestEnding;

// The requests of that method whose body holds `bodyPart`.
size_t requestsWith(const FakeIris& server, const std::string& method, const std::string& bodyPart) {
  size_t n = 0;
  for (const fakes::RecordedRequest& r : server.Requests())
    n += r.method == method && r.body.find(bodyPart) != std::string::npos;
  return n;
}

size_t requestsTo(const FakeIris& server, const std::string& method, const std::string& pathPart) {
  size_t n = 0;
  for (const fakes::RecordedRequest& r : server.Requests())
    n += r.method == method && r.path.find(pathPart) != std::string::npos;
  return n;
}

// The polls sent after the unit-test request (the compile's come before it).
size_t testPolls(const FakeIris& server) {
  size_t polls = 0;
  bool requested = false;
  for (const fakes::RecordedRequest& r : server.Requests()) {
    requested = requested || (r.method == "POST" && r.body.find("\"unittest\"") != std::string::npos);
    polls += requested && r.method == "GET" && r.path.find("/work/") != std::string::npos;
  }
  return polls;
}

// A tree with two test classes and one class that is not a test.
struct TestProject {
  TempDir dir;
  std::string report = dir.path() + "/out/report.json";
  std::string junit = dir.path() + "/out/junit.xml";
  TestProject() {
    dir.MakeDir("out");
    dir.WriteFile("src/Demo/Tests/Math.cls", "Class Demo.Tests.Math Extends %UnitTest.TestCase\n{\n}\n");
    dir.WriteFile("src/Demo/Tests/Text.cls", "Class Demo.Tests.Text Extends %UnitTest.TestCase\n{\n}\n");
    dir.WriteFile("src/Demo/Tool.cls", "Class Demo.Tool\n{\n}\n");
  }

  // The run's arguments, -test 'Demo.Tests.*' first so that `extra` can add patterns.
  std::vector<std::string> args(const FakeIris& server, std::vector<std::string> extra) const {
    std::vector<std::string> argv = {DocferryBinary(), "-dir",  dir.path() + "/src", "-endpoint", server.url(),
                                     "-user",          "u",     "-pass",             "p",         "-report",
                                     report,           "-junit", junit,              "-test",     "Demo.Tests.*"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  ProcessResult run(const FakeIris& server, std::vector<std::string> extra = {}) const {
    return RunProcess(args(server, std::move(extra)));
  }
  nlohmann::json tests() const { return nlohmann::json::parse(ReadWholeFile(report))["tests"]; }
};

// What stdout shows from the start of the tests on.
std::string testsPart(const std::string& out) {
  size_t start = out.find("\n🧪 Running the tests");
  return start == std::string::npos ? "(no test run)\n" + out : out.substr(start);
}

void addClasses(FakeIris& server, TestEnding mathDiv, TestEnding textLower) {
  server.AddTestClass({.name = "Demo.Tests.Math",
                       .methods = {{.name = "Add", .ending = TestEnding::Pass, .durationMs = 0.5},
                                   {.name = "Div", .ending = mathDiv, .durationMs = 1.25}}});
  server.AddTestClass(
      {.name = "Demo.Tests.Text", .methods = {{.name = "Lower", .ending = textLower, .durationMs = 2}}});
}

struct JUnitCases {
  std::vector<std::string> cases;  // "suite|classname|name|time|verdict|message|text", the test suites'
  std::string deploySuite;         // the deploy's own suite: "tests failures errors skipped"
  std::string root;                // the same counts of <testsuites>
};

std::string countsOf(pugi::xml_node node) {
  return std::string(node.attribute("tests").value()) + " " + node.attribute("failures").value() + " " +
         node.attribute("errors").value() + " " + node.attribute("skipped").value();
}

// The JUnit file as read by an XML parser.
JUnitCases readJUnit(const std::string& path) {
  pugi::xml_document document;
  pugi::xml_parse_result loaded = document.load_file(path.c_str());
  EXPECT_TRUE(loaded) << loaded.description() << "\n" << ReadWholeFile(path);
  JUnitCases read;
  pugi::xml_node root = document.child("testsuites");
  read.root = countsOf(root);
  for (pugi::xml_node suite : root.children("testsuite")) {
    if (std::string(suite.attribute("name").value()) == "docferry") {
      read.deploySuite = countsOf(suite);
      continue;
    }
    for (pugi::xml_node testcase : suite.children("testcase")) {
      std::string verdict = "passed", message, text;
      for (const char* kind : {"failure", "error", "skipped"}) {
        if (pugi::xml_node problem = testcase.child(kind)) {
          verdict = kind;
          message = problem.attribute("message").value();
          text = problem.text().get();
        }
      }
      read.cases.push_back(std::string(suite.attribute("name").value()) + "|" +
                           testcase.attribute("classname").value() + "|" + testcase.attribute("name").value() + "|" +
                           testcase.attribute("time").value() + "|" + verdict + "|" + message + "|" + text);
    }
  }
  return read;
}

TEST(UnitTestsEndToEnd, AllPassingTestsRunAfterTheCompileAndPassTheRun) {
  FakeIris server;
  addClasses(server, TestEnding::Pass, TestEnding::Pass);
  server.SetUnitTestPolls(2);  // the lines come as the results do
  TestProject project;
  ProcessResult run = project.run(server);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server.LastUnitTestRequest(), (std::vector<std::string>{"Demo.Tests.Math", "Demo.Tests.Text"}));
  // The tests come after the compile's verdict.
  EXPECT_LT(run.out.find("🎉 Compilation completed successfully!"), run.out.find("🧪 Running the tests"));
  EXPECT_EQ(testsPart(run.out), 
            "\n🧪 Running the tests of 2 class(es)...\n"
            // The first poll's console lines and results, then the second's.
            "       TestAdd() begins ...\n"
            "         AssertEquals:Add holds (passed)\n"
            "       TestAdd passed\n"
            "       TestDiv() begins ...\n"
            "         AssertEquals:Div holds (passed)\n"
            "       TestDiv passed\n"
            "     Demo.Tests.Math passed\n"
            "   ✅ Demo.Tests.Math Add (0.50 ms)\n"
            "   ✅ Demo.Tests.Math Div (1.25 ms)\n"
            "       TestLower() begins ...\n"
            "         AssertEquals:Lower holds (passed)\n"
            "       TestLower passed\n"
            "     Demo.Tests.Text passed\n"
            "   ✅ Demo.Tests.Text Lower (2.00 ms)\n"
            "✅ Tests: 3 passed, 0 failed, 0 skipped in 3.75 ms\n");

  nlohmann::json tests = project.tests();
  EXPECT_EQ(tests["patterns"], nlohmann::json({"Demo.Tests.*"}));
  EXPECT_EQ(tests["classes"], nlohmann::json({"Demo.Tests.Math", "Demo.Tests.Text"}));
  EXPECT_EQ(tests["ran"], true);
  EXPECT_EQ(tests["counts"], nlohmann::json({{"passed", 3}, {"failed", 0}, {"skipped", 0}}));
  ASSERT_EQ(tests["methods"].size(), 3u);
  EXPECT_EQ(tests["methods"][1],
            nlohmann::json::parse(
                R"({"class":"Demo.Tests.Math","method":"Div","status":"passed","ms":1.25,"failures":[],"error":null})"));
  JUnitCases junit = readJUnit(project.junit);
  EXPECT_EQ(junit.cases, (std::vector<std::string>{"Demo.Tests.Math|Demo.Tests.Math|Add|0.001|passed||",
                                                   "Demo.Tests.Math|Demo.Tests.Math|Div|0.001|passed||",
                                                   "Demo.Tests.Text|Demo.Tests.Text|Lower|0.002|passed||"}));
  EXPECT_EQ(junit.deploySuite, "4 0 0 0");  // three documents and the compile, as without -test
  EXPECT_EQ(junit.root, "7 0 0 0");

  // A redeploy that changes nothing still runs the tests: the job is to know the namespace works.
  ProcessResult again = project.run(server, {"-skip-unchanged"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("✅ Nothing to compile"), std::string::npos) << again.out;
  EXPECT_EQ(testsPart(again.out), testsPart(run.out));
  EXPECT_EQ(requestsWith(server, "POST", "\"unittest\""), 2u);
}

// A failed assertion (with and without its place), an error of the method itself: each fails the
// run (exit 1), is printed with its message, and reaches JUnit as a failure or an error. Skipped
// methods do not fail it. -q keeps the failed methods and the counts.
TEST(UnitTestsEndToEnd, FailedOrErroringMethodsFailTheRunAndReachJUnit) {
  struct Case {
    std::string name;
    TestEnding div, lower;
    std::vector<std::string> extra;
    std::string out;  // stdout from the tests on (all of it with -q)
    std::string err;
    std::vector<std::string> junit;
    std::string root;
  } cases[] = {
      {"failed assertion with its place, and a skipped method",
       TestEnding::Fail,
       TestEnding::Skip,
       {},
       "\n🧪 Running the tests of 2 class(es)...\n"
       "       TestAdd() begins ...\n"
       "         AssertEquals:Add holds (passed)\n"
       "       TestAdd passed\n"
       "       TestDiv() begins ...\n"
       "         AssertEquals:Div should hold (failed)  <<====\n"
       "       TestDiv failed\n"
       "     Demo.Tests.Math failed\n"
       "       TestLower() begins ...\n"
       "       TestLower skipped\n"
       "     Demo.Tests.Text passed\n"
       "   ✅ Demo.Tests.Math Add (0.50 ms)\n"
       "   ❌ Demo.Tests.Math Div (1.25 ms)\n"
       "      ↳ AssertEquals: Div should hold at Demo.Tests.Math.1.int zTestDiv+3\n"
       "   ⏭️  Demo.Tests.Text Lower (skipped)\n"
       "❌ Tests: 1 passed, 1 failed, 1 skipped in 3.75 ms\n",
       "\n💥 Error executing pipeline: 1 test method(s) failed\n",
       {"Demo.Tests.Math|Demo.Tests.Math|Add|0.001|passed||",
        "Demo.Tests.Math|Demo.Tests.Math|Div|0.001|failure|AssertEquals: Div should hold at Demo.Tests.Math.1.int "
        "zTestDiv+3|AssertEquals: Div should hold at Demo.Tests.Math.1.int zTestDiv+3\n",
        "Demo.Tests.Text|Demo.Tests.Text|Lower|0.002|skipped||"},
       "7 1 0 1"},
      {"an error of the method, and a failed assertion the server cannot place",
       TestEnding::Error,
       TestEnding::FailNoLocation,
       {},
       "\n🧪 Running the tests of 2 class(es)...\n"
       "       TestAdd() begins ...\n"
       "         AssertEquals:Add holds (passed)\n"
       "       TestAdd passed\n"
       "       TestDiv() begins ...\n"
       "         LogStateStatus:ERROR #5002: ObjectScript error: <UNDEFINED>zTestDiv+2^Demo.Tests.Math.1 *x (failed)  "
       "<<====\n"
       "       TestDiv failed\n"
       "     Demo.Tests.Math failed\n"
       "       TestLower() begins ...\n"
       "         AssertTrue:Lower should be true (failed)  <<====\n"
       "       TestLower failed\n"
       "     Demo.Tests.Text failed\n"
       "   ✅ Demo.Tests.Math Add (0.50 ms)\n"
       "   ❌ Demo.Tests.Math Div (1.25 ms)\n"
       "      ↳ error: ERROR #5002: ObjectScript error: <UNDEFINED>zTestDiv+2^Demo.Tests.Math.1 *x\n"
       "   ❌ Demo.Tests.Text Lower (2.00 ms)\n"
       "      ↳ AssertTrue: Lower should be true\n"
       "❌ Tests: 1 passed, 2 failed, 0 skipped in 3.75 ms\n",
       "\n💥 Error executing pipeline: 2 test method(s) failed\n",
       {"Demo.Tests.Math|Demo.Tests.Math|Add|0.001|passed||",
        "Demo.Tests.Math|Demo.Tests.Math|Div|0.001|error|ERROR #5002: ObjectScript error: "
        "<UNDEFINED>zTestDiv+2^Demo.Tests.Math.1 *x|ERROR #5002: ObjectScript error: "
        "<UNDEFINED>zTestDiv+2^Demo.Tests.Math.1 *x",
        "Demo.Tests.Text|Demo.Tests.Text|Lower|0.002|failure|AssertTrue: Lower should be true|AssertTrue: Lower should "
        "be true\n"},
       "7 1 1 0"},
      {"-q",
       TestEnding::Fail,
       TestEnding::Pass,
       {"-q"},
       "🎉 Compilation completed successfully!\n"
       "   ❌ Demo.Tests.Math Div (1.25 ms)\n"
       "      ↳ AssertEquals: Div should hold at Demo.Tests.Math.1.int zTestDiv+3\n"
       "❌ Tests: 2 passed, 1 failed, 0 skipped in 3.75 ms\n",
       "\n💥 Error executing pipeline: 1 test method(s) failed\n",
       {"Demo.Tests.Math|Demo.Tests.Math|Add|0.001|passed||",
        "Demo.Tests.Math|Demo.Tests.Math|Div|0.001|failure|AssertEquals: Div should hold at Demo.Tests.Math.1.int "
        "zTestDiv+3|AssertEquals: Div should hold at Demo.Tests.Math.1.int zTestDiv+3\n",
        "Demo.Tests.Text|Demo.Tests.Text|Lower|0.002|passed||"},
       "7 1 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIris server;
    addClasses(server, c.div, c.lower);
    TestProject project;
    ProcessResult run = project.run(server, c.extra);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(c.extra.empty() ? testsPart(run.out) : run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    JUnitCases junit = readJUnit(project.junit);
    EXPECT_EQ(junit.cases, c.junit);
    EXPECT_EQ(junit.deploySuite, "4 0 0 0");  // the deploy itself went well
    EXPECT_EQ(junit.root, c.root);
    nlohmann::json tests = project.tests();
    EXPECT_EQ(tests["methods"].size(), 3u);
    EXPECT_EQ(tests["methods"][1]["status"], "failed");
  }
}

// On a terminal, the closing summary line adds the test counts.
TEST(UnitTestsEndToEnd, TheTerminalSummaryCountsTheTests) {
  FakeIris server;
  addClasses(server, TestEnding::Fail, TestEnding::Skip);
  TestProject project;
  ProcessResult run = RunProcess(project.args(server, {}), ProcessOptions{.envChanges = {{"TERM", "xterm"}},
                                                                          .terminal = Terminal::StandardError});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("\n📊 Summary: 3 uploaded, 0 unchanged, 0 failed · compile succeeded · tests: 1 passed, 1 "
                         "failed, 1 skipped · "),
            std::string::npos)
      << run.err;
}

// Nothing reaches the server, or nothing is uploaded: neither a typo in the patterns nor a
// server too old to run tests may let the deploy go ahead.
TEST(UnitTestsEndToEnd, APatternMatchingNoClassOrAnOldServerStopsBeforeAnyUpload) {
  {
    SCOPED_TRACE("a pattern matching no class");
    FakeIris server;
    TestProject project;
    ProcessResult run = project.run(server, {"-test", "Demo.Tets.*"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "\n💥 Error executing pipeline: -test pattern \"Demo.Tets.*\" matches no class of the tree; patterns "
              "are case-sensitive and match the whole class name (for example 'Demo.Tests.*')\n");
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(project.tests()["ran"], false);
  }
  {
    SCOPED_TRACE("a server of API version 7");
    FakeIris server(FakeIrisOptions{.api = 7});
    addClasses(server, TestEnding::Pass, TestEnding::Pass);
    TestProject project;
    ProcessResult run = project.run(server);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "\n💥 Error executing pipeline: the server reports Atelier API version 7, which cannot run unit tests; "
              "-test needs an IRIS server of Atelier API version 8 or later (nothing was uploaded)\n");
    EXPECT_EQ(requestsTo(server, "PUT", "/doc/"), 0u);
    EXPECT_EQ(requestsTo(server, "POST", "/work"), 0u);
    EXPECT_EQ(server.DocumentCount(), 0u);
  }
}

// A failed compile or a refused upload: no test request at all, and the output, the report and
// the exit status say why.
TEST(UnitTestsEndToEnd, AFailedCompileOrUploadSendsNoTestRequest) {
  struct Case {
    std::string name;
    std::function<void(FakeIris&, TestProject&)> breakIt;
    int status;
    std::string why;
  } cases[] = {
      {"a failed compile",
       [](FakeIris&, TestProject& project) {
         project.dir.WriteFile("src/Demo/Tool.cls",
                               "Class Demo.Tool\n{\n// " + std::string(fakes::kCompileErrorMarker) + "\n}\n");
       },
       1, "the compile failed"},
      {"a refused upload",
       [](FakeIris& server, TestProject&) {
         server.SetUploadReply("Demo.Tool.cls", fakes::Reply{.status = 423, .body = "locked"});
       },
       2, "uploads failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIris server;
    addClasses(server, TestEnding::Pass, TestEnding::Pass);
    TestProject project;
    c.breakIt(server, project);
    ProcessResult run = project.run(server);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(requestsWith(server, "POST", "\"unittest\""), 0u);
    EXPECT_TRUE(run.out.ends_with("\n⚠️  No test ran: " + c.why + ".\n")) << run.out;
    nlohmann::json tests = project.tests();
    EXPECT_EQ(tests["ran"], false);
    EXPECT_EQ(tests["not_run_because"], c.why);
    EXPECT_EQ(readJUnit(project.junit).cases, std::vector<std::string>{});
  }
}

// Ctrl-C and the time limit both cancel the run on the server with its DELETE, keep what
// arrived, and leave the reports.
TEST(UnitTestsEndToEnd, CtrlCOrTheTimeLimitCancelTheRunOnTheServer) {
  {
    SCOPED_TRACE("Ctrl-C");
    FakeIris server;
    addClasses(server, TestEnding::Pass, TestEnding::Pass);
    server.SetUnitTestPolls(100000);
    TestProject project;
    // Signalled once the second poll went out: the first one's answer, the first method's result
    // (the only one for many polls), has then been printed.
    ProcessResult run =
        RunProcessSignalledWhen(project.args(server, {}), [&] { return testPolls(server) >= 2; }, SIGINT);
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_EQ(requestsTo(server, "DELETE", "/work/"), 1u);
    EXPECT_EQ(testsPart(run.out), "\n🧪 Running the tests of 2 class(es)...\n"
              "       TestAdd() begins ...\n"
              "         AssertEquals:Add holds (passed)\n"
              "       TestAdd passed\n"
              "   ✅ Demo.Tests.Math Add (0.50 ms)\n"
              "❌ Tests: 1 passed, 0 failed, 0 skipped in 0.50 ms\n");
    EXPECT_EQ(run.err, "\n✋ Cancelled by Ctrl-C: the test run was stopped on the server.\n");
    nlohmann::json tests = project.tests();
    EXPECT_EQ(tests["ran"], true);
    EXPECT_EQ(tests["cancelled"], true);
    EXPECT_EQ(readJUnit(project.junit).root, "6 0 1 0");
  }
  {
    SCOPED_TRACE("-test-timeout");
    FakeIris server;
    addClasses(server, TestEnding::Pass, TestEnding::Pass);
    server.SetUnitTestPolls(100000);
    TestProject project;
    ProcessResult run = project.run(server, {"-test-timeout", "1s"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(requestsTo(server, "DELETE", "/work/"), 1u);
    EXPECT_EQ(testsPart(run.out), "\n🧪 Running the tests of 2 class(es)...\n"
              "       TestAdd() begins ...\n"
              "         AssertEquals:Add holds (passed)\n"
              "       TestAdd passed\n"
              "   ✅ Demo.Tests.Math Add (0.50 ms)\n"
              "❌ Tests cancelled after 1s; the results that arrived are kept.\n"
              "❌ Tests: 1 passed, 0 failed, 0 skipped in 0.50 ms\n");
    EXPECT_EQ(run.err, "\n💥 Error executing pipeline: the tests did not finish within -test-timeout 1s and were cancelled; "
              "raise -test-timeout, or set it to 0 for no limit\n");
    nlohmann::json tests = project.tests();
    EXPECT_EQ(tests["timed_out"], true);
    EXPECT_EQ(readJUnit(project.junit).root, "6 0 1 0");
  }
}

// A final answer that does not tell how the classes sent went cannot pass the run: a class with
// no result fails, results for classes not sent are passed over, and an answer without a list
// of results stops the run and cancels it on the server, which may still be running it.
TEST(UnitTestsEndToEnd, AnswersThatDoNotAccountForTheClassesSentFailTheRun) {
  const std::string noResult =
      "   ❌ Demo.Tests.Math: no result from the server\n"
      "   ❌ Demo.Tests.Text: no result from the server\n";
  const std::string noneCounted = "❌ Tests: 0 passed, 0 failed, 0 skipped in 0.00 ms\n";
  const std::string noneSent = "0 test method(s) failed, 2 class(es) with no result from the server";
  const std::string stopped = "the test run was cancelled on the server";
  const std::string noList = "has no list of results (\"result\" is ";
  const std::string notIris = "); the server may not be an IRIS server that runs unit tests; ";
  struct Case {
    std::string name;
    std::string result;  // the final answer's "result"
    std::string out;     // stdout from the tests on
    std::string error;   // the run's error
    size_t cancels;      // DELETE .../work/ID sent
    size_t classErrors;  // in the report, and as JUnit error cases
  } cases[] = {
      {"an empty list", "[]", noResult + noneCounted, noneSent, 0, 2},
      {"results only for a class that was not sent",
       R"([{"class":"Not.Requested","method":"Add","status":1,"duration":1,"failures":[]},)"
       R"({"class":"Not.Requested","status":1,"duration":1,"failures":[]}])",
       noResult + "⚠️  Ignored 2 result(s) for class(es) that were not asked for: Not.Requested\n" + noneCounted,
       noneSent, 0, 2},
      {"an object", R"({"content":{}})",
       "❌ Tests stopped: the server's final answer on the unit-test run " + noList + "an object" + notIris + stopped +
           "\n" + noneCounted,
       "the server's final answer on the unit-test run " + noList + "an object" + notIris + stopped, 1, 0},
      {"null", "null",
       "❌ Tests stopped: the server's final answer on the unit-test run " + noList + "null" + notIris + stopped +
           "\n" + noneCounted,
       "the server's final answer on the unit-test run " + noList + "null" + notIris + stopped, 1, 0},
      {"a text", R"("done")",
       "❌ Tests stopped: failed to unmarshal unit-test work response: member \"result\": expected an array, got "
       "string; " + stopped + "\n" + noneCounted,
       "failed to unmarshal unit-test work response: member \"result\": expected an array, got string; " + stopped, 1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIris server;
    addClasses(server, TestEnding::Pass, TestEnding::Pass);
    server.QueueTestRunPollReplies({fakes::Reply{.status = 200,
                                              .body = R"({"status":{"errors":[],"summary":""},"console":[],"result":)" +
                                                      c.result + "}"}});
    TestProject project;
    ProcessResult run = project.run(server);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(testsPart(run.out), "\n🧪 Running the tests of 2 class(es)...\n" + c.out);
    EXPECT_EQ(run.err, "\n💥 Error executing pipeline: " + c.error + "\n");
    EXPECT_EQ(requestsTo(server, "DELETE", "/work/"), c.cancels);
    if (c.cancels > 0) EXPECT_EQ(server.WorksInProgress(), 0u);
    nlohmann::json tests = project.tests();
    EXPECT_EQ(tests["error"], c.error);
    EXPECT_EQ(tests["methods"].size(), 0u);
    EXPECT_EQ(tests["class_errors"].size(), c.classErrors);
    JUnitCases junit = readJUnit(project.junit);
    std::vector<std::string> expected;
    if (c.classErrors > 0)
      expected = {"Demo.Tests.Math|Demo.Tests.Math|Demo.Tests.Math|0.000|error|no result from the server|no result "
                  "from the server",
                  "Demo.Tests.Text|Demo.Tests.Text|Demo.Tests.Text|0.000|error|no result from the server|no result "
                  "from the server"};
    EXPECT_EQ(junit.cases, expected);
  }
}

// Times no test can take (below zero, hundreds of digits long) are shown as unknown: in the
// lines, as null in the report, and without a time in JUnit, which stays valid.
TEST(UnitTestsEndToEnd, TimesNoTestCanTakeAreShownAsUnknown) {
  FakeIris server;
  server.AddTestClass({.name = "Demo.Tests.Math",
                       .methods = {{.name = "Add", .ending = TestEnding::Pass, .durationMs = -5},
                                   {.name = "Div", .ending = TestEnding::Fail, .durationMs = 1e300}}});
  server.AddTestClass(
      {.name = "Demo.Tests.Text", .methods = {{.name = "Lower", .ending = TestEnding::Pass, .durationMs = 2}}});
  TestProject project;
  ProcessResult run = project.run(server, {"-q"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out,
            "🎉 Compilation completed successfully!\n"
            "   ❌ Demo.Tests.Math Div (time unknown)\n"
            "      ↳ AssertEquals: Div should hold at Demo.Tests.Math.1.int zTestDiv+3\n"
            "❌ Tests: 2 passed, 1 failed, 0 skipped in 2.00 ms\n");
  nlohmann::json tests = project.tests();
  ASSERT_EQ(tests["methods"].size(), 3u);
  EXPECT_EQ(tests["methods"][0]["ms"], nullptr);
  EXPECT_EQ(tests["methods"][1]["ms"], nullptr);
  EXPECT_EQ(tests["methods"][2]["ms"], 2);
  EXPECT_EQ(tests["server_ms"], 2);
  JUnitCases junit = readJUnit(project.junit);
  ASSERT_EQ(junit.cases.size(), 3u);
  EXPECT_EQ(junit.cases[0], "Demo.Tests.Math|Demo.Tests.Math|Add||passed||");
  EXPECT_TRUE(junit.cases[1].starts_with("Demo.Tests.Math|Demo.Tests.Math|Div||failure|")) << junit.cases[1];
  EXPECT_EQ(junit.cases[2], "Demo.Tests.Text|Demo.Tests.Text|Lower|0.002|passed||");
  const std::string xml = ReadWholeFile(project.junit);
  EXPECT_EQ(xml.find("time=\"-"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("00000000"), std::string::npos) << xml;
}

// A cancel the server never answers holds the run a few seconds, not the client's whole
// request timeout.
TEST(UnitTestsEndToEnd, ACancelTheServerNeverAnswersHoldsTheRunOnlyBriefly) {
  FakeIris server;
  addClasses(server, TestEnding::Pass, TestEnding::Pass);
  server.SetUnitTestPolls(100000);
  server.QueueWorkCancelReplies({fakes::Reply{.status = 200, .body = "{}", .delay = std::chrono::minutes(2)}});
  TestProject project;
  const auto started = std::chrono::steady_clock::now();
  ProcessResult run = project.run(server, {"-test-timeout", "1s"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(requestsTo(server, "DELETE", "/work/"), 1u);
  EXPECT_NE(run.out.find("❌ Tests cancelled after 1s (the server did not confirm: "), std::string::npos) << run.out;
  EXPECT_LT(took, std::chrono::seconds(15));
}

// A server that hands out results for ever cannot take the machine's memory: past the most a
// run keeps, the run is cancelled on the server and fails, naming the limit.
TEST(UnitTestsEndToEnd, AServerHandingOutResultsForEverIsStoppedAtTheLimit) {
  FakeIris server(FakeIrisOptions{.retryAfterSeconds = 0, .unitTestFlood = 100000});
  TestProject project;
  ProcessResult run = project.run(server, {"-q", "-test-timeout", "2m"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::string limit = "the server sent more test results than docferry keeps (250000 methods or 64 MB); run "
                            "fewer test classes at a time (-test); the test run was cancelled on the server";
  EXPECT_EQ(run.out, "🎉 Compilation completed successfully!\n❌ Tests stopped: " + limit +
                         "\n❌ Tests: 200000 passed, 0 failed, 0 skipped in 100.00 s\n");
  EXPECT_EQ(run.err, "\n💥 Error executing pipeline: " + limit + "\n");
  EXPECT_EQ(requestsTo(server, "DELETE", "/work/"), 1u);
  EXPECT_EQ(server.WorksInProgress(), 0u);
}

// Combinations that would end the run without a test having run are option errors (exit 2),
// told before the server hears anything.
TEST(UnitTestsEndToEnd, OptionsThatCannotRunTheTestsAreRefused) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-test", " ,Demo.*"},
       "invalid value \" ,Demo.*\" for flag -test: name the test classes as a comma-separated list of class-name "
       "patterns, for example -test 'Demo.Tests.*'"},
      {{"-pull", "Demo.*"},
       "-test runs the unit tests after a deploy, and -pull deploys nothing: drop -test, or run the tests with a "
       "deploy."},
      {{"-compile=false"},
       "-test runs the unit tests on the code the deploy compiled; with -compile=false the server would test code it "
       "has not compiled. Drop -compile=false or -test."},
  };
  FakeIris server;
  TestProject project;
  for (const auto& [extra, message] : cases) {
    SCOPED_TRACE(extra.front());
    ProcessResult run = project.run(server, extra);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with(message + "\n")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  ProcessResult timeoutAlone = RunProcess({DocferryBinary(), "-dir", project.dir.path() + "/src", "-endpoint",
                                           server.url(), "-test-timeout", "5m"});
  EXPECT_EQ(timeoutAlone.status, 2) << timeoutAlone.err;
  EXPECT_TRUE(timeoutAlone.err.starts_with("-test-timeout bounds the unit tests that -test runs: use it with -test.\n"))
      << timeoutAlone.err;
  EXPECT_EQ(server.RequestCount(), 0u);
}

// -dry-run and -plan name the classes a deploy would test, and still refuse a typo.
TEST(UnitTestsEndToEnd, DryRunAndPlanListTheTestClasses) {
  FakeIris server;
  TestProject project;
  const std::pair<std::string, std::string> modes[] = {{"-dry-run", "found"}, {"-plan", "a deploy would run"}};
  for (const auto& [mode, heading] : modes) {
    SCOPED_TRACE(mode);
    ProcessResult run = project.run(server, {mode});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\n🧪 Test classes " + heading + " (2):\n  - Demo.Tests.Math\n  - Demo.Tests.Text\n"),
              std::string::npos)
        << run.out;
    ProcessResult typo = project.run(server, {mode, "-test", "Nope.*"});
    EXPECT_EQ(typo.status, 1) << typo.out << typo.err;
    EXPECT_NE(typo.err.find("-test pattern \"Nope.*\" matches no class of the tree"), std::string::npos) << typo.err;
  }
  EXPECT_EQ(requestsWith(server, "POST", "\"unittest\""), 0u);
  EXPECT_EQ(requestsTo(server, "PUT", "/doc/"), 0u);
}

}  // namespace
}  // namespace docferry::testing
