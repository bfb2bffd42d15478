// The options of the unit tests (-test, -test-timeout): the class patterns, and which
// combinations make sense.
#pragma once

#include <optional>
#include <string>

#include "app/options.h"

namespace docferry::app {

// The option error for a pattern list or a combination that cannot work, or nothing; fills
// settings.testPatterns from every -test.
std::optional<std::string> TestOptionsProblem(Settings& settings, bool testTimeoutGiven);

}  // namespace docferry::app
