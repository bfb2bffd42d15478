// The options of a plan and a prune (-plan, -diff, -prune, -prune-max, -drift): which
// combinations make sense, and the prune's patterns.
#pragma once

#include <optional>
#include <string>

#include "app/options.h"

namespace docferry::app {

// The option error for a combination or value that cannot work, or nothing; fills
// settings.prunePatterns from -prune.
std::optional<std::string> PlanOptionsProblem(Settings& settings, bool pruneGiven);

// The option error for a -drift value or combination that cannot work, or nothing; records
// whether -drift was given.
std::optional<std::string> DriftOptionProblem(Settings& settings, bool driftGiven);

}  // namespace docferry::app
