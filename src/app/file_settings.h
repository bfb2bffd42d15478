// Options given values by docferry.toml: a table fills what the command line (and any table
// applied before it) left unset, so the command line always wins, then a target's own table,
// then [defaults].
#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/options.h"
#include "cli/flag_set.h"
#include "config/config_file.h"

namespace docferry::app {

// What the file may set: every registered option, with its kind.
config::OptionKinds OptionKindsOf(const cli::FlagSet& flags);

// Gives each option of `table` its value unless the command line set it or `filled` already
// holds it; adds what it sets to `filled`. -endpoint/-atelier-url and -dir/-d count as one.
void ApplyFileTable(const cli::FlagSet& flags, const config::Table& table, std::set<std::string>& filled);

// Where the password comes from when the command line names none (-pass, -pass-file): the
// first of `tables` naming a source (password_env, password_file or pass_file) wins, else
// DOCFERRY_PASS. `who` names the target or file in a message ("target prod").
Result<void> ApplyPasswordSource(const cli::FlagSet& flags, Settings& settings,
                                 const std::vector<const config::Table*>& tables, const EnvironmentLookup& environment,
                                 const std::string& who);

}  // namespace docferry::app
