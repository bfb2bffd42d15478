// The command line: one variable per option, the listing, and the environment variables that
// stand in for options the command line leaves out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_set.h"
#include "config/config_file.h"
#include "kinds/web_apps.h"
#include "net/http_client.h"
#include "pipeline/pipeline.h"

namespace docferry::app {

inline constexpr std::string_view kVersion = "1.0.0";
// An IRIS server on the local network; plain HTTP on the default web port.
inline constexpr std::string_view kDefaultEndpoint = "http://192.168.0.10:52773/api/atelier";
// The IRIS user a fresh installation has.
inline constexpr std::string_view kDefaultUser = "_SYSTEM";

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// One variable per option; -endpoint/-atelier-url and -dir/-d share theirs.
struct Settings {
  std::string endpoint, user, password, ns, directory;
  std::string gitlabURL, gitlabToken, gitlabProject, gitlabRef, gitlabPath;
  bool compile = true;
  std::string compileFlags;
  int64_t concurrency = 0;
  bool dryRun = false, verbose = false, version = false;
  std::string passFile;    // -pass-file: read the password from here ("-": standard input)
  std::string reportPath;  // -report: write the run's JSON report here
  bool quiet = false;      // -q
  std::string encoding;    // -encoding: utf-8, latin1 or cp1252
  int64_t retries = 0;     // -retries
  std::string caFile;      // -cacert
  bool insecure = false, trace = false;
  bool skipUnchanged = false;
  std::string compileTimeout;                        // -compile-timeout as typed
  std::chrono::milliseconds compileTimeoutLimit{0};  // parsed from it; 0: no limit
  bool plan = false, diff = false;
  bool detailedExitcode = false;            // -detailed-exitcode: a plan's exit status tells whether it changes anything
  std::vector<std::string> prune;           // -prune as typed, once per occurrence: comma-separated patterns
  std::vector<std::string> prunePatterns;   // parsed from it
  std::vector<std::string> exclude;         // -exclude as typed, once per occurrence: comma-separated globs
  scanner::ExcludeRules excludeRules;       // parsed from it
  int64_t pruneMax = 0;                     // -prune-max
  std::vector<std::string> test;            // -test as typed, once per occurrence: comma-separated class patterns
  std::vector<std::string> testPatterns;    // parsed from it
  std::string testTimeout;                  // -test-timeout as typed
  std::chrono::milliseconds testTimeoutLimit{0};  // parsed from it; 0: no limit
  bool allowOutsideLinks = false;                    // -allow-outside-links
  std::string stats;                                 // -stats as typed
  std::chrono::milliseconds statsInterval{0};        // parsed from it; 0: no progress lines
  std::string timeout;                               // -timeout as typed
  std::chrono::milliseconds requestTimeout{0};       // parsed from it: the longest a request may stall
  bool timeoutGiven = false;                         // -timeout was given: GitLab requests use it too
  bool watch = false;  // -watch: keep syncing the folder's changes until Ctrl-C
  bool gitlabArchive = false;  // -gitlab-archive
  std::string maxArchiveBytes;     // -max-archive-bytes as typed
  uint64_t maxArchiveByteCount = gitlab::kDefaultMaxArchiveBytes;  // parsed from it
  std::string junitPath;       // -junit: write a JUnit XML report of the run here
  std::string waitLimit;                                   // -wait-limit as typed
  std::chrono::milliseconds waitLimitDuration{5 * 60000};  // parsed from it; 0: no limit
  std::string configPath;                  // -config: the TOML file of defaults and targets
  std::vector<std::string> targetNames;    // -target, each a comma-separated list of names or patterns
  bool listTargets = false;                // -targets
  bool keepGoing = false;                  // -keep-going: a failed target does not stop the rollout
  int64_t targetParallel = 1;              // -target-parallel
  std::vector<std::string> pull;          // each -pull as typed: comma-separated document-name patterns
  std::vector<std::string> pullPatterns;  // parsed from it
  bool pullOverwrite = false;             // -pull-overwrite
  std::string drift = "warn";             // -drift: warn or stop
  bool driftGiven = false;                // -drift was named
  std::vector<std::string> webApp;        // each -web-app as typed: comma-separated APP[=FOLDER]
  std::vector<kinds::WebApp> webApps;     // parsed from it
};

struct CommandLine {
  cli::ParseOutcome parsed;
  Settings settings;
  std::string usage;               // the usage text with the option listing
  bool passOnCommandLine = false;  // -pass was given (it then beats -pass-file and DOCFERRY_PASS)
  bool reportRequested = false;    // -report was given, even with an empty name
  bool endpointGiven = false;      // -endpoint, -atelier-url or DOCFERRY_ENDPOINT named the server
  bool junitRequested = false;     // -junit was given, even with an empty name
  std::optional<config::ConfigFile> config;  // docferry.toml or -config, when there is one
  std::string configProblem;       // why that file cannot be used: a ready message, exit 2
  std::string passwordProblem;     // [defaults] names a password source that gives none: exit 2 before a run
  std::string passwordOrigin;      // for a docferry.toml target: where its password came from
  std::vector<std::string> serverOptionsGiven;  // -endpoint, -user, -pass, -ns... as given: not with -target
  bool tokenOnCommandLine = false; // -gitlab-token was given (it then beats GITLAB_TOKEN)
};

// Registers every option (GITLAB_TOKEN is read here, as the token's default), parses args,
// reads docferry.toml (or -config) and fills the options the command line left out from its
// [defaults], then from DOCFERRY_ENDPOINT, DOCFERRY_USER and DOCFERRY_PASS (the last only when
// -pass-file is not given either). With -target the variables are left to each target.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const EnvironmentLookup& environment);

// The settings of one run against `target`: the command line, then the target's own table,
// then [defaults]; its password from its password_env or password_file (or the defaults'),
// else DOCFERRY_PASS. The error's message is ready to show.
Result<Settings> SettingsForTarget(const std::vector<std::string>& args, const EnvironmentLookup& environment,
                                   const config::ConfigFile& file, const config::Target& target);

// Where the HTTP layer's notes (rate-limit waits, retries) and -trace lines go; both may be
// called from several threads at once.
struct NetworkSinks {
  net::LineSink notice;
  net::LineSink trace;
};

// What a run with these settings does, and where its sources come from.
inline pipeline::RunMode RequestedMode(const Settings& s) {
  return pipeline::ModeOf(!s.pullPatterns.empty(), s.watch, s.plan, s.dryRun);
}
inline pipeline::SourceKind RequestedSource(const Settings& s) {
  return pipeline::SourceOf(s.directory, s.gitlabProject, s.gitlabArchive);
}

// A problem with -retries or -cacert, found before anything is sent; nothing when all is well.
std::optional<std::string> NetworkSettingsProblem(const Settings& settings);

// The run configuration the settings describe, with the clients built (before run defaults).
pipeline::PipelineConfig BuildPipelineConfig(const Settings& settings, const NetworkSinks& sinks = {});

}  // namespace docferry::app
