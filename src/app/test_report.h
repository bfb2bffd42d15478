// The `tests` object of the JSON report (-report): the patterns, the classes sent, the counts,
// the time, and one entry per test method. The key names are a promise to scripts: see
// doc/unit-tests.md.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/unit_tests.h"

namespace docferry::app {

struct TestsRecord {
  std::vector<std::string> Patterns;
  std::vector<std::string> Classes;  // the classes the patterns chose
  const pipeline::UnitTestOutcome* Outcome = nullptr;  // null: no test ran
  std::string NotRunBecause;  // why no test ran ("uploads failed", "the compile failed", ...)
};

nlohmann::ordered_json BuildTestsReport(const TestsRecord& record);

}  // namespace docferry::app
