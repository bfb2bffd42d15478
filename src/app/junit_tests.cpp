/*
 * Turns the outcome of a unit test run into report elements below a node the caller passes in, and
 * hands back the summed counts so the caller can add them to its own. A first pass sorts the
 * indices of methods and class errors into lists keyed by class name; a second walks the class
 * names in order and writes each suite with its cases. Attributes and text taken from the outcome
 * pass through JUnitText before they enter the tree.
 */
#include "app/junit_tests.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "app/junit.h"

namespace docferry::app {
namespace {

// Takes milliseconds and prints seconds with three decimals, so 1234 becomes "1.234"; fmt writes a
// point here whatever the locale.
std::string seconds(double millis) { return fmt::format("{:.3f}", millis / 1000); }

// Appends the location only as far as it is known: message "Not equal" with document "A", label
// "Run" and offset 3 gives "Not equal at A Run+3". Without a document the place is "Run+3", and
// with nothing known the message stands alone.
std::string failureText(const atelier::TestFailure& failure) {
  std::string text = failure.Message;
  if (!failure.Location) return text;
  const atelier::TestLocation& at = *failure.Location;
  std::string label = at.Label + (at.Offset ? fmt::format("+{}", *at.Offset) : "");
  std::string place = at.Document.empty() ? label : (label.empty() ? at.Document : at.Document + " " + label);
  return place.empty() ? text : text + " at " + place;
}

// The attribute gets only the first line of `message`, while `text` is written in full as the
// element's content. Without a line break find returns npos, and substr then takes the whole
// message.
void addProblem(pugi::xml_node testcase, const char* element, const char* type, const std::string& message,
                const std::string& text) {
  pugi::xml_node problem = testcase.append_child(element);
  problem.append_attribute("message") = JUnitText(message.substr(0, message.find('\n'))).c_str();
  problem.append_attribute("type") = type;
  problem.append_child(pugi::node_pcdata).set_value(JUnitText(text).c_str());
}

}  // namespace

JUnitTotals AppendTestSuites(pugi::xml_node testsuites, const pipeline::UnitTestOutcome& outcome) {
  // Suites in the order the classes were sent; a class with no result at all has none. The
  // methods are grouped by class first, so each case is written once, straight into its suite:
  // a run may hold a great many.
  std::vector<std::string> order = outcome.Classes;
  std::map<std::string, std::vector<size_t>> methodsOf;
  std::map<std::string, std::vector<size_t>> classErrorsOf;
  // The lookups must come before `of[name]`, which creates the entry and would make a new class
  // look known. A class missing from the sent list is appended once, at its first result, and the
  // linear search of `order` runs only for a name neither map holds yet.
  auto note = [&](std::map<std::string, std::vector<size_t>>& of, const std::string& name, size_t index) {
    if (!methodsOf.contains(name) && !classErrorsOf.contains(name) &&
        std::find(order.begin(), order.end(), name) == order.end())
      order.push_back(name);
    of[name].push_back(index);
  };
  for (size_t i = 0; i < outcome.Methods.size(); ++i) note(methodsOf, outcome.Methods.ClassOf(i), i);
  for (size_t i = 0; i < outcome.ClassErrors.size(); ++i) note(classErrorsOf, outcome.ClassErrors[i].Class, i);

  JUnitTotals all;
  for (const std::string& name : order) {
    auto methods = methodsOf.find(name);
    auto classErrors = classErrorsOf.find(name);
    if (methods == methodsOf.end() && classErrors == classErrorsOf.end()) continue;
    pugi::xml_node suite = testsuites.append_child("testsuite");
    suite.append_attribute("name") = JUnitText(name).c_str();
    // Filled in once the cases are written.
    pugi::xml_attribute counts[] = {suite.append_attribute("tests"), suite.append_attribute("failures"),
                                    suite.append_attribute("errors"), suite.append_attribute("skipped"),
                                    suite.append_attribute("time")};
    JUnitTotals totals;
    if (methods != methodsOf.end()) {
      for (size_t index : methods->second) {
        const pipeline::TestMethodOutcome method = outcome.Methods[index];
        pugi::xml_node testcase = suite.append_child("testcase");
        testcase.append_attribute("classname") = JUnitText(method.Class).c_str();
        testcase.append_attribute("name") = JUnitText(method.Method).c_str();
        // A time the server gave that cannot be a test's is left out: the attribute is optional.
        if (method.Millis) testcase.append_attribute("time") = seconds(*method.Millis).c_str();
        ++totals.Tests;
        // A method without a time adds 0, so the suite's time is the sum of the times that are
        // known.
        totals.Seconds += method.Millis.value_or(0) / 1000;
        if (method.Status == pipeline::TestStatus::Skipped) {
          ++totals.Skipped;
          testcase.append_child("skipped");
        }
        if (method.Status == pipeline::TestStatus::Failed) {
          if (!method.Failures.empty()) {
            std::string text;
            for (const atelier::TestFailure& failure : method.Failures) text += failureText(failure) + "\n";
            // The first failure serves as the headline; the element's text lists all of them, each
            // ended by a line break.
            addProblem(testcase, "failure", "assertion", failureText(method.Failures.front()), text);
          }
          if (!method.Error.empty()) addProblem(testcase, "error", "error", method.Error, method.Error);
          // A method with both failed assertions and an error of its own gets both elements but
          // counts once, as an error, so the counts never exceed the number of cases.
          ++(method.Error.empty() ? totals.Failures : totals.Errors);
        }
      }
    }
    // Each class error is one more case on top of the methods: three methods and one class error
    // give tests="4".
    if (classErrors != classErrorsOf.end()) {
      for (size_t index : classErrors->second) {
        const pipeline::TestClassError& classError = outcome.ClassErrors[index];
        pugi::xml_node testcase = suite.append_child("testcase");
        testcase.append_attribute("classname") = JUnitText(classError.Class).c_str();
        testcase.append_attribute("name") = JUnitText(classError.Class).c_str();
        testcase.append_attribute("time") = "0.000";
        addProblem(testcase, "error", "class", classError.Error, classError.Error);
        ++totals.Tests;
        ++totals.Errors;
      }
    }
    // The indices follow the order in which the `counts` array was filled above; the handles still
    // point into the tree, so assigning here fills in the opening tag.
    counts[0] = totals.Tests;
    counts[1] = totals.Failures;
    counts[2] = totals.Errors;
    counts[3] = totals.Skipped;
    // The total is kept in seconds while the helper expects milliseconds, hence the factor.
    counts[4] = seconds(totals.Seconds * 1000).c_str();
    all.Tests += totals.Tests;
    all.Failures += totals.Failures;
    all.Errors += totals.Errors;
    all.Skipped += totals.Skipped;
    all.Seconds += totals.Seconds;
  }
  return all;
}

}  // namespace docferry::app
