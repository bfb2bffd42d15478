// -junit FILE through the built program: the report read back with real XML parsers (pugixml,
// and Python's xml.etree for the hostile texts) after a successful run, upload and compile
// failures attributed to their documents, a failed and a cancelled run; never a secret in it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::Reply;

// Each test starts a fake server, writes a small source tree into a temporary folder, runs the
// built program against both and then judges the report file it left behind. JUnitFixture owns the
// folder and builds the command line, and parse flattens the XML into one string per test case so
// that a single comparison covers name, file, verdict and text. The password below goes to the
// program as well as to the fake server, so a plain search of the report shows whether it leaked.
// Runs of one fixture share one report path, so the report has to be read before the next run
// replaces it.
constexpr const char* kPassword = "junit-s3cret";

// The member order matters: sources and junitPath are initialised from dir, so dir has to be
// declared, and so constructed, first.
struct JUnitFixture {
  TempDir dir;
  std::string sources = dir.MakeDir("src");
  std::string junitPath = dir.path() + "/out/junit.xml";
  // The report's folder must exist before a run, because the program refuses a report path whose
  // folder is missing; the last test relies on that refusal.
  JUnitFixture() { dir.MakeDir("out"); }

  // Hands over the password twice, inside the endpoint URL and through -pass, so that a leak by
  // either way would show in the report. The extra arguments go last, after the common ones.
  ProcessResult run(const FakeIris& iris, std::vector<std::string> extra = {}, ProcessOptions options = {}) const {
    std::string endpoint = iris.url();
    endpoint.insert(endpoint.find("//") + 2, std::string("dev:") + kPassword + "@");
    std::vector<std::string> args = {DocferryBinary(), "-dir", sources, "-endpoint", endpoint, "-user", "dev",
                                     "-pass",          kPassword, "-junit", junitPath};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(args, options);
  }

  // Reads in binary mode so the searches for control bytes see exactly what was written. If no
  // report was written the result is an empty string, which parse then reports as a failure.
  std::string text() const {
    std::ifstream in(junitPath, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
};

// One test case as "name|file|verdict|text": verdict "passed", "failure:TYPE", "error:TYPE" or
// "skipped"; text the problem's text, or the system-out of a passed case.
struct Parsed {
  // The tests read this with operator[], so an attribute missing from the report turns into an
  // empty string and fails its comparison instead of stopping the test.
  std::map<std::string, std::string> suite;  // the testsuite's attributes
  // Kept in the order of the report, which the tests check by index.
  std::vector<std::string> cases;
};

// Uses only non-fatal expectations, so a broken report still yields a Parsed, perhaps with no
// cases. That is why the tests assert the number of cases before they index into them.
Parsed parse(const std::string& xml) {
  Parsed parsed;
  pugi::xml_document document;
  pugi::xml_parse_result loaded = document.load_string(xml.c_str());
  EXPECT_TRUE(loaded) << loaded.description() << "\n" << xml;
  pugi::xml_node suite = document.child("testsuites").child("testsuite");
  EXPECT_TRUE(suite) << xml;
  for (pugi::xml_attribute attribute : suite.attributes()) parsed.suite[attribute.name()] = attribute.value();
  for (pugi::xml_node testcase : suite.children("testcase")) {
    // The runs name no namespace, so USER is expected here, also for the compile and run cases
    // that belong to no document.
    EXPECT_STREQ(testcase.attribute("classname").value(), "USER");
    // A case counts as passed until a child element says otherwise. pugixml's text().get() returns
    // the first text node only, so a text split over several CDATA sections would come back cut
    // short and fail the comparison.
    std::string verdict = "passed", text = testcase.child("system-out").text().get();
    for (const char* kind : {"failure", "error"}) {
      if (pugi::xml_node problem = testcase.child(kind)) {
        verdict = std::string(kind) + ":" + problem.attribute("type").value();
        text = problem.text().get();
      }
    }
    // Checked last, so it overrides the other verdicts, while the text found before is kept.
    if (testcase.child("skipped")) verdict = "skipped";
    // A missing file attribute reads as an empty string, so the compile case begins with
    // "compile||", just as it would with an empty attribute.
    parsed.cases.push_back(std::string(testcase.attribute("name").value()) + "|" + testcase.attribute("file").value() +
                           "|" + verdict + "|" + text);
  }
  return parsed;
}

TEST(JUnitEndToEnd, SuccessfulRunPassesEveryDocumentAndTheCompile) {
  FakeIris iris(fakes::FakeIrisOptions{.user = "dev", .password = kPassword});
  JUnitFixture f;
  f.dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  f.dir.WriteFile("src/util.mac", "ROUTINE util\n");
  ProcessResult result = f.run(iris);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const std::string xml = f.text();
  // Searches the raw bytes before any parsing, so attributes and markup are covered as well as the
  // texts.
  EXPECT_EQ(xml.find(kPassword), std::string::npos);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites")) << xml;
  Parsed parsed = parse(xml);
  EXPECT_EQ(parsed.suite["name"], "docferry");
  // Two documents and the compile, which is a test case of its own.
  EXPECT_EQ(parsed.suite["tests"], "3");
  EXPECT_EQ(parsed.suite["failures"], "0");
  EXPECT_EQ(parsed.suite["errors"], "0");
  EXPECT_EQ(parsed.suite["skipped"], "0");
  EXPECT_NO_THROW(std::stod(parsed.suite["time"]));
  // Nineteen characters is the length of YYYY-MM-DDTHH:MM:SS, with neither fraction nor zone; the
  // value changes with each run, so only its length is compared.
  EXPECT_EQ(parsed.suite["timestamp"].size(), 19u) << parsed.suite["timestamp"];
  ASSERT_EQ(parsed.cases.size(), 3u);
  EXPECT_EQ(parsed.cases[0], "Demo.App.cls|Demo/App.cls|passed|uploaded");
  EXPECT_EQ(parsed.cases[1], "util.mac|util.mac|passed|uploaded");
  // The line goes on with text that varies from run to run, so only its beginning is compared. The
  // leading newline is part of the compile's text.
  EXPECT_TRUE(parsed.cases[2].starts_with("compile||passed|\nCompilation started on ")) << parsed.cases[2];
  EXPECT_EQ(std::filesystem::directory_iterator(f.dir.path() + "/out")->path(), f.junitPath);  // no temporary left
}

TEST(JUnitEndToEnd, FailuresGoToTheDocumentsTheyName) {
  FakeIris iris(fakes::FakeIrisOptions{.user = "dev", .password = kPassword});
  JUnitFixture f;
  f.dir.WriteFile("src/Good.mac", "ROUTINE Good\n");
  f.dir.WriteFile("src/Bad.cls", "Class Demo.Bad\n{\n}\n");
  f.dir.WriteFile("src/Other.cls", "Class Demo.Other\n{\n}\n");
  f.dir.WriteFile("src/Locked.mac", "ROUTINE Locked\n");
  // The body holds what is hard to carry in XML: markup characters, the sequence that ends a CDATA
  // section, and a control character that XML 1.0 does not allow even as a character reference.
  iris.SetUploadReply("Locked.mac", Reply{.status = 423, .body = "locked <by> \"job\" ]]> \x01 & more"});
  // Errors as servers give them: a console line naming the document, a status error naming
  // its class, and one that names nothing listed; with texts that XML must escape.
  iris.SetCompileReply(Reply{.body = R"({"status":{"errors":[)"
                                     R"({"error":"ERROR #5030: An error occurred while compiling class 'Demo.Bad'","code":5030},)"
                                     R"("ERROR #5002: ObjectScript error: <STORE> ]]> \u0007 in %Compiler"],)"
                                     R"("summary":"ERROR #5030: An error occurred while compiling class 'Demo.Bad'"},)"
                                     R"("console":["","Compiling class Demo.Bad",)"
                                     R"("ERROR: Demo.Bad.cls(Go+2) #1026: Invalid command : 'set x=' <here>",)"
                                     R"("Detected 2 errors during compilation.",""],"result":{"content":[]}})"});
  ProcessResult result = f.run(iris);
  EXPECT_EQ(result.status, 1) << result.err;

  const std::string xml = f.text();
  EXPECT_EQ(xml.find(kPassword), std::string::npos);
  EXPECT_EQ(xml.find('\x01'), std::string::npos);
  EXPECT_EQ(xml.find('\x07'), std::string::npos);
  Parsed parsed = parse(xml);
  // Four documents and the compile. The three failures are Bad.cls, Locked.mac and the compile
  // itself.
  EXPECT_EQ(parsed.suite["tests"], "5");
  EXPECT_EQ(parsed.suite["failures"], "3");
  EXPECT_EQ(parsed.suite["errors"], "0");
  ASSERT_EQ(parsed.cases.size(), 5u);
  // The console line comes first and the status error after it. The reply's summary repeats that
  // status error word for word, yet it appears once. Cases follow the file paths, not the document
  // names: Demo.Other.cls comes after Locked.mac because its file is Other.cls.
  EXPECT_EQ(parsed.cases[0],
            "Demo.Bad.cls|Bad.cls|failure:compile|ERROR: Demo.Bad.cls(Go+2) #1026: Invalid command : 'set x=' "
            "<here>\nERROR #5030: An error occurred while compiling class 'Demo.Bad'\n");
  EXPECT_EQ(parsed.cases[1], "Good.mac|Good.mac|passed|uploaded");
  // The control character is dropped, which leaves the two spaces that stood around it; everything
  // else survives unchanged.
  EXPECT_EQ(parsed.cases[2], "Locked.mac|Locked.mac|failure:upload|Atelier API error (HTTP 423): locked <by> "
                             "\"job\" ]]>  & more");
  EXPECT_EQ(parsed.cases[3], "Demo.Other.cls|Other.cls|passed|uploaded");
  // The compile case fails here because one error names no listed document and has nowhere else to
  // go.
  EXPECT_EQ(parsed.cases[4], "compile||failure:compile|ERROR #5002: ObjectScript error: <STORE> ]]>  in %Compiler\n");

  // A second, independent parser agrees that the document is well formed.
  ProcessResult python = RunProcess(
      {"/usr/bin/python3", "-c",
       "import sys, xml.etree.ElementTree as ET\n"
       "suite = ET.parse(sys.argv[1]).getroot().find('testsuite')\n"
       "print(suite.get('tests'), suite.get('failures'), len(suite.findall('testcase/failure')))\n",
       f.junitPath});
  EXPECT_EQ(python.status, 0) << python.err;
  // The last number counts the failure elements themselves, so the failures attribute is checked
  // against what the report really holds.
  EXPECT_EQ(python.out, "5 3 3\n");
}

TEST(JUnitEndToEnd, RoutineAndIncludeErrorsGoToTheirDocuments) {
  FakeIris iris(fakes::FakeIrisOptions{.user = "dev", .password = kPassword});
  JUnitFixture f;
  f.dir.WriteFile("src/Broken.mac", "ROUTINE Broken\n set x=COMPILE_ERROR\n");  // the fake fails to compile it
  f.dir.WriteFile("src/Fine.mac", "ROUTINE Fine\n");
  ProcessResult result = f.run(iris);
  EXPECT_EQ(result.status, 1) << result.err;
  Parsed parsed = parse(f.text());
  ASSERT_EQ(parsed.cases.size(), 3u);
  EXPECT_EQ(parsed.cases[0], "Broken.mac|Broken.mac|failure:compile|ERROR #5475: Error compiling routine: Broken.mac.\n");
  EXPECT_EQ(parsed.cases[1], "Fine.mac|Fine.mac|passed|uploaded");
  // The run exits with 1 and yet the compile case passes, because its only error was given to
  // Broken.mac.
  EXPECT_TRUE(parsed.cases[2].starts_with("compile||passed|")) << parsed.cases[2];

  // Console lines that name the intermediate routine, an include file, or a class's generated
  // routine belong to the source they come from.
  f.dir.WriteFile("src/Defs.inc", "#define X 1\n");
  f.dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  iris.SetCompileReply(Reply{.body = R"({"status":{"errors":["ERROR: Broken.int(3) : #1026: Invalid command"],)"
                                     R"("summary":"ERROR: Broken.int(3) : #1026: Invalid command"},)"
                                     R"("console":["","ERROR: Broken.int(3) : #1026: Invalid command",)"
                                     R"("ERROR: Defs.inc(1) #1052: Macro not defined",)"
                                     R"("ERROR: Demo.App.1.int(7) #1002: Invalid character",)"
                                     R"("Detected 3 errors during compilation.",""],"result":{"content":[]}})"});
  // Runs the same fixture again, now with four sources, and replaces the first report.
  result = f.run(iris);
  EXPECT_EQ(result.status, 1) << result.err;
  parsed = parse(f.text());
  ASSERT_EQ(parsed.cases.size(), 5u);
  // The same error stands in the status errors, the summary and the console, and is still reported
  // once.
  EXPECT_EQ(parsed.cases[0], "Broken.mac|Broken.mac|failure:compile|ERROR: Broken.int(3) : #1026: Invalid command\n");
  EXPECT_EQ(parsed.cases[1], "Defs.inc|Defs.inc|failure:compile|ERROR: Defs.inc(1) #1052: Macro not defined\n");
  // The generated routine's name leads back to the class: Demo.App.1.int without ".1.int" is
  // Demo.App, whose source is Demo/App.cls.
  EXPECT_EQ(parsed.cases[2], "Demo.App.cls|Demo/App.cls|failure:compile|ERROR: Demo.App.1.int(7) #1002: Invalid "
                             "character\n");
  EXPECT_EQ(parsed.cases[3], "Fine.mac|Fine.mac|passed|uploaded");
  EXPECT_TRUE(parsed.cases[4].starts_with("compile||passed|")) << parsed.cases[4];
}

TEST(JUnitEndToEnd, AnHtmlErrorPageIsSummedUpInTheMessageAndKeptWhole) {
  struct Case {
    std::string page, message;
  };
  // The pages show how the one-line message is chosen: a title and heading with the same words are
  // given once, style content is ignored and runs of spaces shrink to one, and plain text gives
  // its first line.
  const std::vector<Case> cases = {
      {"<html>\n<head><title>500 Internal Server Error</title></head>\n<body><h1>500 Internal Server Error</h1></body>\n</html>\n",
       "Atelier API error (HTTP 500): 500 Internal Server Error"},
      {"<!DOCTYPE html>\n<html><head><style>p{}</style></head>\n<body>\n  <p>Service   Unavailable</p>\n</body></html>",
       "Atelier API error (HTTP 500): Service Unavailable"},
      {"first line\nsecond line", "Atelier API error (HTTP 500): first line"},
  };
  for (const Case& c : cases) {
    FakeIris iris(fakes::FakeIrisOptions{.user = "dev", .password = kPassword});
    JUnitFixture f;
    f.dir.WriteFile("src/Gate.mac", "ROUTINE Gate\n");
    iris.SetUploadReply("Gate.mac", Reply{.status = 500, .body = c.page});
    ProcessResult result = f.run(iris);
    EXPECT_EQ(result.status, 1) << result.err;
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(f.text().c_str())) << f.text();
    // child() returns the first match, which is the case of Gate.mac, the only document.
    pugi::xml_node failure = document.child("testsuites").child("testsuite").child("testcase").child("failure");
    EXPECT_EQ(std::string(failure.attribute("message").value()), c.message) << c.page;
    // Unlike the message attribute, the element's text keeps the whole page, line breaks included.
    EXPECT_EQ(std::string(failure.text().get()), "Atelier API error (HTTP 500): " + c.page) << c.page;
  }
}

TEST(JUnitEndToEnd, CancelledAndFailedRunsNeverReadAsPassed) {
  JUnitFixture f;
  for (int i = 0; i < 8; ++i) f.dir.WriteFile("src/R" + std::to_string(i) + ".mac", "ROUTINE R" + std::to_string(i) + "\n");
  FakeIris slow(fakes::FakeIrisOptions{.user = "dev", .password = kPassword, .latency = std::chrono::milliseconds(150)});
  // Waits until the server has counted two requests, for at most 400 times 10 ms, about four
  // seconds. The signal is sent even when that count is never reached, so the wait always ends.
  auto interruptAfterFirstUpload = [&slow](int pid) {
    for (int i = 0; i < 400 && slow.RequestCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGINT);
  };
  // With one request at a time and 150 ms for each, uploads are still outstanding when the signal
  // arrives.
  ProcessResult cancelled = f.run(slow, {"-concurrency", "1"}, ProcessOptions{.whileRunning = interruptAfterFirstUpload});
  // 130 is the usual 128 plus 2, the number of SIGINT.
  EXPECT_EQ(cancelled.status, 130) << cancelled.err;
  Parsed parsed = parse(f.text());
  EXPECT_EQ(parsed.suite["errors"], "1");
  // How many uploads finish before the signal depends on timing, so only a lower bound can be
  // checked.
  EXPECT_GE(std::stoi(parsed.suite["skipped"]), 1);
  // Eight documents and a closing run case, which stands where a completed run has its compile
  // case.
  ASSERT_EQ(parsed.cases.size(), 9u);
  EXPECT_EQ(parsed.cases.back(), "run||error:cancelled|the run was cancelled");

  // A server that refuses the password: nothing uploaded, the run's error is the report.
  FakeIris refusing(fakes::FakeIrisOptions{.user = "dev", .password = "other"});
  ProcessResult failed = f.run(refusing, {"-concurrency", "1"});
  EXPECT_EQ(failed.status, 1);
  parsed = parse(f.text());
  EXPECT_EQ(parsed.suite["errors"], "1");
  EXPECT_TRUE(parsed.cases.back().starts_with("run||error:run|")) << parsed.cases.back();

  std::string nowhere = f.dir.path() + "/missing/junit.xml";
  // Started directly because the fixture's run would add its own -junit path and an endpoint; a
  // dry run needs no server.
  ProcessResult unwritable = RunProcess({DocferryBinary(), "-dir", f.sources, "-dry-run", "-junit", nowhere});
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_EQ(unwritable.out, "");  // refused before the run
  EXPECT_EQ(unwritable.err, "❌ Error: cannot write the JUnit report to " + nowhere + ": folder " + f.dir.path() +
                                "/missing: No such file or directory\n");
}

}  // namespace
}  // namespace docferry::testing
