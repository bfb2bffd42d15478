// The test classes' results in the two reports: the `tests` object of -report and one JUnit
// <testsuite> per class, read back with a real XML parser.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <sstream>

#include "app/junit_tests.h"
#include "app/test_report.h"

namespace docferry::app {
namespace {

using pipeline::TestMethodOutcome;
using pipeline::TestStatus;

pipeline::UnitTestOutcome sampleOutcome() {
  pipeline::UnitTestOutcome outcome;
  outcome.Classes = {"Demo.Tests.Math", "Demo.Tests.Empty", "Demo.Tests.Text"};
  atelier::TestFailure located{.Message = "AssertEquals: 1/0 should be 0 <&>",
                               .Location = atelier::TestLocation{.Namespace = "", .Document = "Demo.Tests.Math.1.int",
                                                                 .Label = "zTestDiv", .Offset = 3}};
  atelier::TestFailure bare{.Message = "AssertTrue: \x01 ]]> false", .Location = std::nullopt};
  outcome.Methods = {
      TestMethodOutcome{.Class = "Demo.Tests.Math", .Method = "Add", .Status = TestStatus::Passed, .Millis = 0.81},
      TestMethodOutcome{.Class = "Demo.Tests.Math", .Method = "Div", .Status = TestStatus::Failed, .Millis = 1.2,
                        .Failures = {located, bare}},
      TestMethodOutcome{.Class = "Demo.Tests.Text", .Method = "Big", .Status = TestStatus::Skipped, .Millis = 0},
      TestMethodOutcome{.Class = "Demo.Tests.Text", .Method = "Sqrt", .Status = TestStatus::Failed, .Millis = 1500,
                        .Error = "ERROR #5002: <UNDEFINED>"}};
  outcome.ClassErrors = {{"Demo.Tests.Setup", "ERROR #5001: no database"}};
  outcome.Passed = 1;
  outcome.Failed = 2;
  outcome.Skipped = 1;
  outcome.ServerMillis = 1502.01;
  outcome.Millis = 1600;
  outcome.Failure = Error("2 test method(s) failed, 1 class(es) with errors");
  return outcome;
}

TEST(TestReports, TheJsonObjectHoldsEveryMethod) {
  pipeline::UnitTestOutcome outcome = sampleOutcome();
  nlohmann::ordered_json tests = BuildTestsReport({.Patterns = {"Demo.Tests.*"}, .Classes = outcome.Classes, .Outcome = &outcome});
  EXPECT_EQ(tests.dump(), nlohmann::ordered_json::parse(R"({
    "patterns":["Demo.Tests.*"],
    "classes":["Demo.Tests.Math","Demo.Tests.Empty","Demo.Tests.Text"],
    "ran":true,"not_run_because":null,
    "counts":{"passed":1,"failed":2,"skipped":1},
    "ms":1600,"server_ms":1502.01,"timed_out":false,"cancelled":false,
    "error":"2 test method(s) failed, 1 class(es) with errors",
    "class_errors":[{"class":"Demo.Tests.Setup","error":"ERROR #5001: no database"}],
    "methods":[
      {"class":"Demo.Tests.Math","method":"Add","status":"passed","ms":0.81,"failures":[],"error":null},
      {"class":"Demo.Tests.Math","method":"Div","status":"failed","ms":1.2,"failures":[
         {"message":"AssertEquals: 1/0 should be 0 <&>","location":{"namespace":null,"document":"Demo.Tests.Math.1.int","label":"zTestDiv","offset":3}},
         {"message":"AssertTrue: \u0001 ]]> false","location":null}],"error":null},
      {"class":"Demo.Tests.Text","method":"Big","status":"skipped","ms":0.0,"failures":[],"error":null},
      {"class":"Demo.Tests.Text","method":"Sqrt","status":"failed","ms":1500.0,"failures":[],"error":"ERROR #5002: <UNDEFINED>"}]
  })").dump());

  nlohmann::ordered_json notRun =
      BuildTestsReport({.Patterns = {"A*"}, .Classes = {"A1"}, .Outcome = nullptr, .NotRunBecause = "the compile failed"});
  EXPECT_EQ(notRun.dump(),
            R"({"patterns":["A*"],"classes":["A1"],"ran":false,"not_run_because":"the compile failed",)"
            R"("counts":{"passed":0,"failed":0,"skipped":0},"ms":0,"server_ms":0.0,"timed_out":false,)"
            R"("cancelled":false,"error":null,"class_errors":[],"methods":[]})");
}

TEST(TestReports, JUnitGetsOneSuitePerClassThatAParserReads) {
  pugi::xml_document built;
  pugi::xml_node root = built.append_child("testsuites");
  JUnitTotals totals = AppendTestSuites(root, sampleOutcome());
  EXPECT_EQ(totals.Tests, 5);
  EXPECT_EQ(totals.Failures, 1);
  EXPECT_EQ(totals.Errors, 2);
  EXPECT_EQ(totals.Skipped, 1);

  std::ostringstream text;
  built.save(text);
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(text.str().c_str())) << text.str();
  std::vector<std::string> suites;
  for (pugi::xml_node suite : xml.child("testsuites").children("testsuite")) {
    suites.push_back(fmt::format("{} tests={} failures={} errors={} skipped={} time={}", suite.attribute("name").value(),
                                 suite.attribute("tests").value(), suite.attribute("failures").value(),
                                 suite.attribute("errors").value(), suite.attribute("skipped").value(),
                                 suite.attribute("time").value()));
  }
  // In the order sent; a class with no result has no suite; a class error gets its own.
  EXPECT_EQ(suites, (std::vector<std::string>{"Demo.Tests.Math tests=2 failures=1 errors=0 skipped=0 time=0.002",
                                              "Demo.Tests.Text tests=2 failures=0 errors=1 skipped=1 time=1.500",
                                              "Demo.Tests.Setup tests=1 failures=0 errors=1 skipped=0 time=0.000"}));

  pugi::xml_node math = xml.child("testsuites").find_child_by_attribute("testsuite", "name", "Demo.Tests.Math");
  pugi::xml_node add = math.find_child_by_attribute("testcase", "name", "Add");
  EXPECT_STREQ(add.attribute("classname").value(), "Demo.Tests.Math");
  EXPECT_STREQ(add.attribute("time").value(), "0.001");
  EXPECT_FALSE(add.first_child());
  pugi::xml_node failure = math.find_child_by_attribute("testcase", "name", "Div").child("failure");
  EXPECT_STREQ(failure.attribute("message").value(),
               "AssertEquals: 1/0 should be 0 <&> at Demo.Tests.Math.1.int zTestDiv+3");
  EXPECT_STREQ(failure.text().get(), "AssertEquals: 1/0 should be 0 <&> at Demo.Tests.Math.1.int zTestDiv+3\n"
                                     "AssertTrue:  ]]> false\n");

  pugi::xml_node text_ = xml.child("testsuites").find_child_by_attribute("testsuite", "name", "Demo.Tests.Text");
  EXPECT_TRUE(text_.find_child_by_attribute("testcase", "name", "Big").child("skipped"));
  pugi::xml_node error = text_.find_child_by_attribute("testcase", "name", "Sqrt").child("error");
  EXPECT_STREQ(error.attribute("message").value(), "ERROR #5002: <UNDEFINED>");
  EXPECT_FALSE(text_.find_child_by_attribute("testcase", "name", "Sqrt").child("failure"));
  pugi::xml_node setup = xml.child("testsuites").find_child_by_attribute("testsuite", "name", "Demo.Tests.Setup");
  EXPECT_STREQ(setup.child("testcase").child("error").attribute("message").value(), "ERROR #5001: no database");
}

}  // namespace
}  // namespace docferry::app
