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
  std::string Endpoint, User, Password, Ns, Directory;
  std::string GitlabURL, GitlabToken, GitlabProject, GitlabRef, GitlabPath;
  bool Compile = true;
  std::string CompileFlags;
  int64_t Concurrency = 0;
  bool DryRun = false, Verbose = false, Version = false;
  std::string PassFile;    // -pass-file: read the password from here ("-": standard input)
  std::string ReportPath;  // -report: write the run's JSON report here
  bool Quiet = false;      // -q
  std::string Encoding;    // -encoding: utf-8, latin1 or cp1252
  int64_t Retries = 0;     // -retries
  std::string CaFile;      // -cacert
  bool Insecure = false, Trace = false;
  bool SkipUnchanged = false;
  std::string CompileTimeout;                        // -compile-timeout as typed
  std::chrono::milliseconds CompileTimeoutLimit{0};  // parsed from it; 0: no limit
  bool Plan = false, Diff = false;
  bool DetailedExitcode = false;            // -detailed-exitcode: a plan's exit status tells whether it changes anything
  std::vector<std::string> Prune;           // -prune as typed, once per occurrence: comma-separated patterns
  std::vector<std::string> PrunePatterns;   // parsed from it
  std::vector<std::string> Exclude;         // -exclude as typed, once per occurrence: comma-separated globs
  scanner::ExcludeRules ExcludeRules;       // parsed from it
  int64_t PruneMax = 0;                     // -prune-max
  std::vector<std::string> Test;            // -test as typed, once per occurrence: comma-separated class patterns
  std::vector<std::string> TestPatterns;    // parsed from it
  std::string TestTimeout;                  // -test-timeout as typed
  std::chrono::milliseconds TestTimeoutLimit{0};  // parsed from it; 0: no limit
  bool AllowOutsideLinks = false;                    // -allow-outside-links
  std::string Stats;                                 // -stats as typed
  std::chrono::milliseconds StatsInterval{0};        // parsed from it; 0: no progress lines
  std::string Timeout;                               // -timeout as typed
  std::chrono::milliseconds RequestTimeout{0};       // parsed from it: the longest a request may stall
  bool TimeoutGiven = false;                         // -timeout was given: GitLab requests use it too
  bool Watch = false;  // -watch: keep syncing the folder's changes until Ctrl-C
  bool GitlabArchive = false;  // -gitlab-archive
  std::string MaxArchiveBytes;     // -max-archive-bytes as typed
  uint64_t MaxArchiveByteCount = gitlab::kDefaultMaxArchiveBytes;  // parsed from it
  std::string JunitPath;       // -junit: write a JUnit XML report of the run here
  std::string WaitLimit;                                   // -wait-limit as typed
  std::chrono::milliseconds WaitLimitDuration{5 * 60000};  // parsed from it; 0: no limit
  std::string ConfigPath;                  // -config: the TOML file of defaults and targets
  std::vector<std::string> TargetNames;    // -target, each a comma-separated list of names or patterns
  bool ListTargets = false;                // -targets
  bool KeepGoing = false;                  // -keep-going: a failed target does not stop the rollout
  int64_t TargetParallel = 1;              // -target-parallel
  std::vector<std::string> Pull;          // each -pull as typed: comma-separated document-name patterns
  std::vector<std::string> PullPatterns;  // parsed from it
  bool PullOverwrite = false;             // -pull-overwrite
  std::string Drift = "warn";             // -drift: warn or stop
  bool DriftGiven = false;                // -drift was named
  std::vector<std::string> WebApp;        // each -web-app as typed: comma-separated APP[=FOLDER]
  std::vector<kinds::WebApp> WebApps;     // parsed from it
};

struct CommandLine {
  cli::ParseOutcome Parsed;
  app::Settings Settings;
  std::string Usage;               // the usage text with the option listing
  bool PassOnCommandLine = false;  // -pass was given (it then beats -pass-file and DOCFERRY_PASS)
  bool ReportRequested = false;    // -report was given, even with an empty name
  bool EndpointGiven = false;      // -endpoint, -atelier-url or DOCFERRY_ENDPOINT named the server
  bool JunitRequested = false;     // -junit was given, even with an empty name
  std::optional<config::ConfigFile> Config;  // docferry.toml or -config, when there is one
  std::string ConfigProblem;       // why that file cannot be used: a ready message, exit 2
  std::string PasswordProblem;     // [defaults] names a password source that gives none: exit 2 before a run
  std::string PasswordOrigin;      // for a docferry.toml target: where its password came from
  std::vector<std::string> ServerOptionsGiven;  // -endpoint, -user, -pass, -ns... as given: not with -target
  bool TokenOnCommandLine = false; // -gitlab-token was given (it then beats GITLAB_TOKEN)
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
  net::LineSink Notice;
  net::LineSink Trace;
};

// What a run with these settings does, and where its sources come from.
inline pipeline::RunMode RequestedMode(const Settings& s) {
  return pipeline::ModeOf(!s.PullPatterns.empty(), s.Watch, s.Plan, s.DryRun);
}
inline pipeline::SourceKind RequestedSource(const Settings& s) {
  return pipeline::SourceOf(s.Directory, s.GitlabProject, s.GitlabArchive);
}

// A problem with -retries or -cacert, found before anything is sent; nothing when all is well.
std::optional<std::string> NetworkSettingsProblem(const Settings& settings);

// The run configuration the settings describe, with the clients built (before run defaults).
pipeline::PipelineConfig BuildPipelineConfig(const Settings& settings, const NetworkSinks& sinks = {});

}  // namespace docferry::app
