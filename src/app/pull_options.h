// The options of a pull (-pull, -pull-overwrite): which combinations make sense, and the
// pull's patterns.
#pragma once

#include <optional>
#include <string>

#include "app/options.h"

namespace docferry::app {

// The option error for a combination or value that cannot work, or nothing; fills
// settings.pullPatterns from -pull.
std::optional<std::string> PullOptionsProblem(Settings& settings, bool pullGiven, bool pruneGiven);

}  // namespace docferry::app
