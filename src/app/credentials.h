// Where the IRIS credentials and endpoint come from when the command line leaves them out, so a
// password need not stand where `ps` shows it. Precedence, first that is set wins:
//   -pass (command line), -pass-file, DOCFERRY_PASS, the built-in default;
//   -user / -endpoint (or -atelier-url), DOCFERRY_USER / DOCFERRY_ENDPOINT, the built-in default.
// A variable that is set but empty counts as not set.
#pragma once

#include <string>
#include <string_view>

#include "app/options.h"
#include "cli/flag_set.h"
#include "util/error.h"

namespace docferry::app {

inline constexpr std::string_view kPasswordVariable = "DOCFERRY_PASS";
inline constexpr std::string_view kUserVariable = "DOCFERRY_USER";
inline constexpr std::string_view kEndpointVariable = "DOCFERRY_ENDPOINT";

// Fills -endpoint, -user and -pass from the environment where `flags` did not see them on the
// command line (-pass only when -pass-file is not given either).
void ApplyEnvironmentDefaults(const cli::FlagSet& flags, Settings& settings, const EnvironmentLookup& environment);

// The first line of the password file, without its line end ("\n", "\r\n"). "-" reads standard
// input. Like rsync, a file that its group or others may access (mode & 077) is refused, as is
// a file whose first line is empty.
Result<std::string> ReadPasswordFile(const std::string& path);

// Settles the password for a run: -pass-file is read unless -pass was given, and giving both
// is an error. The error's message is ready to show.
Result<void> ResolvePassword(const CommandLine& line, Settings& settings);

}  // namespace docferry::app
