// The option values that need more than the parser's checks: pattern lists, -prune-max, -drift,
// intervals, the encoding, sizes and -exclude, parsed into Settings one step at a time (the
// steps of app/option_rules.h, so each combination rule sees what it reads already parsed).
#pragma once

#include <optional>
#include <string>

#include "app/option_rules.h"
#include "app/options.h"
#include "cli/flag_set.h"

namespace docferry::app {

// Parses the values of `step` into `settings`; the option error of the first bad one, if any.
std::optional<std::string> ParseOptionValues(ParseStep step, const cli::FlagSet& flags, Settings& settings);

// Which options `settings` name, for the combination rules.
OptionFacts FactsOf(const cli::FlagSet& flags, const Settings& settings);

}  // namespace docferry::app
