// The test classes' results in the JUnit report: one <testsuite> per test class beside the
// deploy's own suite, one <testcase> per test method, so CI shows every test by name.
#pragma once

#include <pugixml.hpp>

#include "pipeline/unit_tests.h"

namespace docferry::app {

struct JUnitTotals {
  int Tests = 0, Failures = 0, Errors = 0, Skipped = 0;
  double Seconds = 0;
};

// Appends the suites to <testsuites> and returns what they add to its counts. A method with
// failed assertions gets a <failure> (message and location), one with an error of its own an
// <error>, a skipped one <skipped/>; a class's own error is a test case named after the class.
JUnitTotals AppendTestSuites(pugi::xml_node testsuites, const pipeline::UnitTestOutcome& outcome);

}  // namespace docferry::app
