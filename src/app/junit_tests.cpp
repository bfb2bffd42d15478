#include "app/junit_tests.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "app/junit.h"

namespace docferry::app {
namespace {

std::string seconds(double millis) { return fmt::format("{:.3f}", millis / 1000); }

std::string failureText(const atelier::TestFailure& failure) {
  std::string text = failure.Message;
  if (!failure.Location) return text;
  const atelier::TestLocation& at = *failure.Location;
  std::string label = at.Label + (at.Offset ? fmt::format("+{}", *at.Offset) : "");
  std::string place = at.Document.empty() ? label : (label.empty() ? at.Document : at.Document + " " + label);
  return place.empty() ? text : text + " at " + place;
}

void addProblem(pugi::xml_node testcase, const char* element, const char* type, const std::string& message,
                const std::string& text) {
  pugi::xml_node problem = testcase.append_child(element);
  problem.append_attribute("message") = JUnitText(message.substr(0, message.find('\n'))).c_str();
  problem.append_attribute("type") = type;
  problem.append_child(pugi::node_pcdata).set_value(JUnitText(text).c_str());
}

}  // namespace

JUnitTotals AppendTestSuites(pugi::xml_node testsuites, const pipeline::UnitTestOutcome& outcome) {
  // Suites in the order the classes were sent; a class with no result at all has none.
  std::vector<std::string> order = outcome.Classes;
  std::map<std::string, JUnitTotals> suites;
  auto totalsOf = [&](const std::string& name) -> JUnitTotals& {
    auto found = suites.find(name);
    if (found != suites.end()) return found->second;
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    return suites[name];
  };
  std::map<std::string, std::vector<pugi::xml_node>> casesOf;
  pugi::xml_document scratch;  // cases are built here, then moved into their suite in order
  for (const pipeline::TestMethodOutcome& method : outcome.Methods) {
    JUnitTotals& totals = totalsOf(method.Class);
    pugi::xml_node testcase = scratch.append_child("testcase");
    testcase.append_attribute("classname") = JUnitText(method.Class).c_str();
    testcase.append_attribute("name") = JUnitText(method.Method).c_str();
    testcase.append_attribute("time") = seconds(method.Millis).c_str();
    ++totals.tests;
    totals.seconds += method.Millis / 1000;
    if (method.Status == pipeline::TestStatus::Skipped) {
      ++totals.skipped;
      testcase.append_child("skipped");
    }
    if (method.Status == pipeline::TestStatus::Failed) {
      if (!method.Failures.empty()) {
        std::string text;
        for (const atelier::TestFailure& failure : method.Failures) text += failureText(failure) + "\n";
        addProblem(testcase, "failure", "assertion", failureText(method.Failures.front()), text);
      }
      if (!method.Error.empty()) addProblem(testcase, "error", "error", method.Error, method.Error);
      ++(method.Error.empty() ? totals.failures : totals.errors);
    }
    casesOf[method.Class].push_back(testcase);
  }
  for (const pipeline::TestClassError& classError : outcome.ClassErrors) {
    JUnitTotals& totals = totalsOf(classError.Class);
    pugi::xml_node testcase = scratch.append_child("testcase");
    testcase.append_attribute("classname") = JUnitText(classError.Class).c_str();
    testcase.append_attribute("name") = JUnitText(classError.Class).c_str();
    testcase.append_attribute("time") = "0.000";
    addProblem(testcase, "error", "class", classError.Error, classError.Error);
    ++totals.tests;
    ++totals.errors;
    casesOf[classError.Class].push_back(testcase);
  }

  JUnitTotals all;
  for (const std::string& name : order) {
    auto found = suites.find(name);
    if (found == suites.end()) continue;
    const JUnitTotals& totals = found->second;
    pugi::xml_node suite = testsuites.append_child("testsuite");
    suite.append_attribute("name") = JUnitText(name).c_str();
    suite.append_attribute("tests") = totals.tests;
    suite.append_attribute("failures") = totals.failures;
    suite.append_attribute("errors") = totals.errors;
    suite.append_attribute("skipped") = totals.skipped;
    suite.append_attribute("time") = seconds(totals.seconds * 1000).c_str();
    for (pugi::xml_node testcase : casesOf[name]) suite.append_copy(testcase);
    all.tests += totals.tests;
    all.failures += totals.failures;
    all.errors += totals.errors;
    all.skipped += totals.skipped;
    all.seconds += totals.seconds;
  }
  return all;
}

}  // namespace docferry::app
