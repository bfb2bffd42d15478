// Where the IRIS credentials and endpoint come from when the command line leaves them out, so a
// password need not stand where `ps` shows it. Precedence, first that is set wins:
//   -pass (command line), -pass-file, DOCFERRY_PASS, the built-in default;
//   -user / -endpoint (or -atelier-url), DOCFERRY_USER / DOCFERRY_ENDPOINT, the built-in default.
// A variable that is set but empty counts as not set.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "cli/flag_set.h"
#include "util/error.h"

namespace docferry::app {

inline constexpr std::string_view kPasswordVariable = "DOCFERRY_PASS";
inline constexpr std::string_view kUserVariable = "DOCFERRY_USER";
inline constexpr std::string_view kEndpointVariable = "DOCFERRY_ENDPOINT";

// Fills -endpoint and -user from the environment where `flags` did not see them on the command
// line; DOCFERRY_PASS is applied with the password sources of docferry.toml (app/file_settings.h).
void ApplyEnvironmentDefaults(const cli::FlagSet& flags, Settings& settings, const EnvironmentLookup& environment);

// How long a pipe (`-pass-file <(pass show iris)`, a FIFO) may take to deliver the password.
inline constexpr std::chrono::milliseconds kPasswordPipeLimit{10000};

// The first line of the password file, without its line end ("\n", "\r\n"). "-" reads standard
// input. Like rsync, a file that its group or others may access (mode & 077) is refused, as is
// a file whose first line is empty or holds a NUL byte. A pipe or FIFO is read without ever
// blocking for good: given up after `pipeLimit`, or at once on Ctrl-C or SIGTERM. Devices and
// sockets are refused unopened.
Result<std::string> ReadPasswordFile(const std::string& path,
                                     std::chrono::milliseconds pipeLimit = kPasswordPipeLimit);

// Settles the password for a run: -pass-file is read unless -pass was given, and giving both
// is an error. The error's message is ready to show.
Result<void> ResolvePassword(const CommandLine& line, Settings& settings);

// The texts that must never be shown: the IRIS password (also as the Basic authentication
// header carries it) and the GitLab token. Masked only where text leaves the program.
std::vector<std::string> RunSecrets(const Settings& settings);

}  // namespace docferry::app
