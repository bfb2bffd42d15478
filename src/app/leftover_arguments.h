// Words left over after the options are a mistake, never something to ignore: a stray word
// would silently drop every option after it ("-dir src oops -endpoint ..."), and "-compile false"
// would compile anyway.
#pragma once

#include <optional>
#include <string>

#include "cli/flag_set.h"

namespace docferry::app {

// The one-line option error for the first leftover argument, or nothing when there is none.
std::optional<std::string> LeftoverArgumentError(const cli::ParseOutcome& parsed);

}  // namespace docferry::app
