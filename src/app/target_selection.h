// -target and -targets: which targets of docferry.toml a run deploys to, and the listing of
// them all. Names and patterns (`*` any run of characters, `?` one) match a target's whole
// name; a table's own name stands for every namespace it lists (customers = customers/*).
#pragma once

#include <string>
#include <vector>

#include "app/options.h"
#include "config/config_file.h"
#include "util/error.h"

namespace docferry::app {

// The targets the -target values (each a comma-separated list) select, in the file's order,
// each once. A name or pattern that selects nothing is an error naming the file's targets.
Result<std::vector<const config::Target*>> SelectTargets(const config::ConfigFile& file,
                                                          const std::vector<std::string>& lists);

// Where the target's password comes from: "env NAME", "file PATH" or "built-in default".
std::string PasswordSourceOf(const config::Target& target, const config::ConfigFile& file,
                             const EnvironmentLookup& environment);

// The -targets listing: one line per target with its endpoint (any password in it masked),
// namespace, user and where its password comes from; never a secret.
std::string TargetListing(const config::ConfigFile& file, const EnvironmentLookup& environment);

}  // namespace docferry::app
