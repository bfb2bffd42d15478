// The front end: reads the options and GITLAB_TOKEN, answers -version and -help, refuses a run
// without a source, builds the clients and the pipeline, runs once and maps the outcome to the
// exit status. main() only hands it the process's arguments and streams.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_set.h"
#include "pipeline/pipeline.h"

namespace docferry::app {

inline constexpr std::string_view kVersion = "1.0.0";
// An IRIS server on the local network; plain HTTP on the default web port.
inline constexpr std::string_view kDefaultEndpoint = "http://192.168.0.10:52773/api/atelier";

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// One variable per option; -endpoint/-atelier-url and -dir/-d share theirs.
struct Settings {
  std::string endpoint, user, password, ns, directory;
  std::string gitlabURL, gitlabToken, gitlabProject, gitlabRef, gitlabPath;
  bool compile = true;
  std::string compileFlags;
  int64_t concurrency = 0;
  bool dryRun = false, verbose = false, version = false;
  bool skipUnchanged = false;
  std::string compileTimeout;                          // as typed
  std::chrono::milliseconds compileTimeoutLimit{0};    // parsed from it; 0: no limit
};

struct CommandLine {
  cli::ParseOutcome parsed;
  Settings settings;
  std::string usage;  // the usage text with the option listing
};

// Registers every option (GITLAB_TOKEN is read here, as the token's default) and parses args.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const EnvironmentLookup& environment);

// The run configuration the settings describe, with the clients built (before run defaults).
pipeline::PipelineConfig BuildPipelineConfig(const Settings& settings);

// Returns the process exit status: 0 success, 1 no source or a failed run, 2 an option error
// or a run with failed uploads. `smartTerminal`: standard error is a terminal that can show a
// status line.
int RunFrontEnd(const std::vector<std::string>& args, const EnvironmentLookup& environment, std::ostream& out,
                std::ostream& err, bool smartTerminal = false);

}  // namespace docferry::app
