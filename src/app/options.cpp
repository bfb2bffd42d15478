/*
 * Turns arguments, docferry.toml and the environment into checked Settings, and Settings into the
 * configuration of a pipeline run. The options are registered against the fields of one Settings
 * object; parsing writes those fields, the file's tables fill in what the command line left out,
 * and checkValues then derives limits and pattern lists from the texts and refuses bad
 * combinations. ParseCommandLine does this for an ordinary run and SettingsForTarget repeats it
 * for one target, in the same order. BuildPipelineConfig reads the derived fields, so it has to
 * come after one of them. Problems are handed back as text for the caller to show.
 */
#include "app/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>

#include "app/credentials.h"
#include "app/file_settings.h"
#include "app/option_values.h"
#include "config/secret_references.h"
#include "pipeline/prune.h"
#include "pipeline/unit_tests.h"
#include "cli/byte_size.h"
#include "cli/duration.h"
#include "util/quote.h"
#include "atelier/client.h"
#include "gitlab/client.h"
#include "net/wait_budget.h"

namespace docferry::app {
namespace {

// The password of the IRIS user that a fresh installation has; supplied by the build.
constexpr const char* kDefaultPassword = DOCFERRY_DEFAULT_PASSWORD;

// Binds option names to fields of `s`, so `s` must stay at its address for as long as `flags` is
// used. Names that share a field, such as endpoint and atelier-url, are given the same default, so
// their order does not matter.
void registerOptions(cli::FlagSet& flags, Settings& s, const EnvironmentLookup& environment) {
  std::string endpoint(kDefaultEndpoint);
  flags.AddText("endpoint", &s.Endpoint, endpoint, "Atelier REST API endpoint URL");
  flags.AddText("atelier-url", &s.Endpoint, endpoint, "Atelier REST API endpoint URL (alias)");
  flags.AddText("user", &s.User, std::string(kDefaultUser), "Atelier / IRIS username");
  flags.AddText("pass", &s.Password, kDefaultPassword, "Atelier / IRIS password", false);
  flags.AddText("pass-file", &s.PassFile, "",
                "Read the Atelier / IRIS password from the first line of this file (- for standard input)");
  flags.AddText("ns", &s.Ns, pipeline::kDefaultNamespace, "Target InterSystems IRIS namespace");
  flags.AddText("dir", &s.Directory, "", "Local folder of ObjectScript files to traverse and upload");
  flags.AddText("d", &s.Directory, "", "Local folder of ObjectScript files (shorthand)");
  flags.AddText("gitlab-url", &s.GitlabURL, std::string(gitlab::kDefaultBaseURL), "GitLab base URL");
  // Being a default, the variable's value gives way to a -gitlab-token on the command line. An
  // unset variable leaves the token empty.
  flags.AddText("gitlab-token", &s.GitlabToken, environment("GITLAB_TOKEN").value_or(""),
                "GitLab access token (defaults to GITLAB_TOKEN env var)", false);
  flags.AddText("gitlab-project", &s.GitlabProject, "", "GitLab project ID or path (e.g. 12345 or mygroup/myproject)");
  flags.AddText("gitlab-ref", &s.GitlabRef, "main", "GitLab git branch/tag/ref");
  flags.AddText("gitlab-path", &s.GitlabPath, "", "GitLab subpath within repository to scan");
  flags.AddBoolean("compile", &s.Compile, true, "Compile documents in IRIS after uploading");
  flags.AddText("compile-flags", &s.CompileFlags, pipeline::kDefaultCompileFlags,
                "Atelier compilation flags (e.g., ck, cuk, d)");
  flags.AddInteger("concurrency", &s.Concurrency, pipeline::kDefaultConcurrency, "Number of concurrent uploads");
  flags.AddBoolean("dry-run", &s.DryRun, false, "Preview files to upload without modifying IRIS server");
  flags.AddBoolean("q", &s.Quiet, false, "Quiet: print only failed uploads, a failed compile's output and the verdict");
  flags.AddText("report", &s.ReportPath, "", "Write a JSON report of the run to this file");
  flags.AddBoolean("v", &s.Verbose, false, "Enable verbose logging");
  flags.AddBoolean("version", &s.Version, false, "Print version and exit");
  flags.AddText("encoding", &s.Encoding, "utf-8", "Encoding of the source files: utf-8, latin1 or cp1252");
  flags.AddInteger("retries", &s.Retries, 0, "Retries of a request after a transient network failure (never a compile)");
  flags.AddText("cacert", &s.CaFile, "", "PEM file of certificate authorities to trust instead of the system's");
  flags.AddBoolean("insecure", &s.Insecure, false, "Skip TLS certificate checks (test servers only)");
  flags.AddBoolean("trace", &s.Trace, false, "Print every HTTP exchange to standard error");
  flags.AddBoolean("skip-unchanged", &s.SkipUnchanged, false,
                   "Upload only documents whose text differs from the server's copy");
  // Durations are registered as text and stay as typed; checkValues parses this one into
  // CompileTimeoutLimit, which is the field the run uses.
  flags.AddText("compile-timeout", &s.CompileTimeout, "0",
                "Longest time a compile may take, e.g. 90s, 15m, 1h30m (0: no limit)");
  flags.AddBoolean("plan", &s.Plan, false, "Show what a deploy would change (new, changed, deleted), changing nothing");
  flags.AddBoolean("diff", &s.Diff, false, "Show a unified diff of each changed document (with -plan or -skip-unchanged)");
  flags.AddBoolean("detailed-exitcode", &s.DetailedExitcode, false,
                   "With -plan: exit 0 when nothing would change, 2 when something would, 1 on an error");
  flags.AddList("prune", &s.Prune,
                "Delete documents matching these comma-separated patterns (* and ?) that the tree no longer has");
  flags.AddList("exclude", &s.Exclude,
                "Leave out files matching these comma-separated paths below the source folder (* and ? within a "
                "folder name, ** for any folders)");
  flags.AddList("test", &s.Test,
                "Run the tree's test classes matching these comma-separated class patterns (* and ?) after the "
                "compile");
  // The default is written as whole minutes, so that it reads like a typed value and goes through
  // the same parsing. A count of 600000 gives "10m"; the integer division would turn 90000 into
  // "1m", so the constant has to be a multiple of a minute to survive.
  flags.AddText("test-timeout", &s.TestTimeout, fmt::format("{}m", pipeline::kDefaultTestTimeout.count() / 60000),
                "Longest time the tests may run, e.g. 90s, 15m, 1h30m (0: no limit)");
  flags.AddInteger("prune-max", &s.PruneMax, pipeline::kDefaultPruneMax,
                   "Most documents -prune may delete; more stops the run before any change");
  flags.AddBoolean("allow-outside-links", &s.AllowOutsideLinks, false,
                   "Upload files that symbolic links in -dir lead to outside it (refused by default)");
  flags.AddText("stats", &s.Stats, "30s",
                "Print a progress line to standard error at this interval when it is not a terminal (0: never)");
  flags.AddText("timeout", &s.Timeout, "60s",
                "Longest time a request may go without sending or receiving anything, e.g. 60s, 5m");
  flags.AddBoolean("watch", &s.Watch, false,
                   "Keep watching the folder (-dir) and sync every saved change until Ctrl-C");
  flags.AddBoolean("gitlab-archive", &s.GitlabArchive, false,
                   "Read the GitLab project as one archive download instead of file by file");
  flags.AddText("max-archive-bytes", &s.MaxArchiveBytes, "1G",
                "Most bytes -gitlab-archive may download, and its source files hold in all (bytes, or with K, M or G)");
  flags.AddText("junit", &s.JunitPath, "", "Write a JUnit XML report of the run to this file");
  flags.AddText("wait-limit", &s.WaitLimit, "5m",
                "Longest time the whole run may wait on servers' rate limits, e.g. 90s, 15m (0: no limit)");
  flags.AddList("pull", &s.Pull,
                "Write the namespace's documents matching these comma-separated patterns (* and ?) into -dir");
  flags.AddBoolean("pull-overwrite", &s.PullOverwrite, false,
                   "With -pull, also write over files that hold local work git's HEAD does not have");
  flags.AddText("drift", &s.Drift, "warn",
                "When a server copy matches no commit of the repository: warn and overwrite it, or stop "
                "(warn or stop)");
  flags.AddText("config", &s.ConfigPath, "",
                "Read run defaults and targets from this TOML file instead of ./docferry.toml");
  flags.AddList("target", &s.TargetNames,
                "Deploy to these targets of docferry.toml: comma-separated names or patterns (prod-*, customers/*)");
  flags.AddBoolean("targets", &s.ListTargets, false, "List the targets of docferry.toml and exit");
  flags.AddBoolean("keep-going", &s.KeepGoing, false, "With -target: go on to the next targets after one fails");
  flags.AddInteger("target-parallel", &s.TargetParallel, 1, "With -target: deploy to up to this many targets at once");
  flags.AddList("web-app", &s.WebApp,
                "Deploy the files of these web applications: comma-separated APP[=FOLDER], e.g. /csp/user or "
                "/csp/app=web (FOLDER defaults to APP without its leading /)");
}

// Finds and reads docferry.toml, or the file -config names; a problem is kept for the front end.
void loadConfigFile(CommandLine& line, const cli::FlagSet& flags, const EnvironmentLookup& environment) {
  // Ends in one of three states: neither field set because there is no file, ConfigProblem set, or
  // Config set. line.Parsed is left alone, so a broken file does not stop ParseCommandLine and its
  // caller has to look at ConfigProblem.
  std::string path(config::kDefaultFileName);
  // With an error_code argument, exists does not throw; a path that cannot be looked up simply
  // counts as missing.
  std::error_code ignored;
  if (flags.WasSet("config")) {
    path = line.Settings.ConfigPath;
    // A file named with -config must exist, and an empty name is refused too instead of falling
    // back to the default file. Without -config, a missing default file is no error.
    if (path.empty() || !std::filesystem::exists(path, ignored)) {
      line.ConfigProblem = fmt::format("-config names {}, which does not exist: name your docferry.toml, or leave "
                                       "-config out to read the one in the current folder",
                                       Quote(path));
      return;
    }
  } else if (!std::filesystem::exists(path, ignored)) {
    return;  // no file: the command line and the environment alone, as always
  }
  const std::string secretsFolder = environment(std::string(config::kSecretsFolderVariable)).value_or("");
  // The kinds of the registered options go along with the path, so the options must be registered
  // before the file is loaded.
  Result<config::ConfigFile> file = config::LoadConfigFile(path, OptionKindsOf(flags), secretsFolder);
  if (!file) {
    line.ConfigProblem = file.error().message();
    return;
  }
  line.Config = std::move(*file);
}

// Reads a duration option into `out`; false (with the option error in `line`) when it is not one.
bool readDuration(CommandLine& line, std::string_view flag, const std::string& text, std::string_view examples,
                  std::chrono::milliseconds& out) {
  // `out` is written on success alone. On failure line.Parsed already carries the error, so the
  // caller has nothing to do but return.
  Result<std::chrono::milliseconds> duration = cli::ParseDuration(text);
  if (!duration) {
    line.Parsed = {cli::ParseStatus::Failed,
                   fmt::format("invalid value {} for flag -{}: {}; write a duration like {}, or 0 for no limit",
                               Quote(text), flag, duration.error().message(), examples)};
    return false;
  }
  out = *duration;
  return true;
}

// Options whose text needs more than the parser's checks, and the combinations the table of
// option rules refuses; a bad value or combination is an option error.
void checkValues(CommandLine& line, const cli::FlagSet& flags) {
  // Keeps the parser's own outcome and message; after a parse that did not finish, the fields may
  // hold a mix of typed values and defaults.
  if (line.Parsed.Status != cli::ParseStatus::Parsed) return;
  Settings& s = line.Settings;
  // The durations come before the steps below, so with both a bad -compile-timeout and a bad
  // -prune pattern, the timeout is the one reported. A text of 1h30m becomes 5400000 milliseconds.
  if (!readDuration(line, "compile-timeout", s.CompileTimeout, "90s, 15m or 1h30m", s.CompileTimeoutLimit)) return;
  if (!readDuration(line, "wait-limit", s.WaitLimit, "90s or 15m", s.WaitLimitDuration)) return;
  if (!readDuration(line, "test-timeout", s.TestTimeout, "90s, 15m or 1h30m", s.TestTimeoutLimit)) return;
  // The order decides which problem is reported first and what a combination rule can rely on: the
  // rules of a step run once its own values and those of the earlier steps are in `s`. A new step
  // has to be added to this list, or its values stay unparsed.
  for (ParseStep step : {ParseStep::TestPatterns, ParseStep::PullPatterns, ParseStep::PrunePatterns, ParseStep::Drift,
                         ParseStep::Rest}) {
    std::optional<std::string> problem = ParseOptionValues(step, flags, s);
    // The facts are built anew in each round because ParseOptionValues has just changed `s`. A bad
    // value takes precedence over a bad combination of the same step.
    if (!problem) problem = RefusedCombination(FactsOf(flags, s), step);
    if (problem) {
      line.Parsed = {cli::ParseStatus::Failed, *problem};
      return;
    }
  }
}

// The upper bound for both the check in NetworkSettingsProblem and the clamp in
// applyNetworkSettings; keeping one constant stops the two from disagreeing.
constexpr int kMaxRetries = 100;

constexpr std::string_view kCertificateHint =
    "if the server's certificate comes from a private authority, pass its PEM file with -cacert FILE "
    "(-insecure skips the check, for a test server only)";

// The TLS, retry and reporting settings both clients share.
void applyNetworkSettings(net::HttpClientOptions& options, const Settings& settings, const NetworkSinks& sinks,
                          const std::shared_ptr<net::WaitBudget>& waitBudget) {
  // Both clients hold the same budget object, so a wait on one server leaves less for the other.
  // The pointer is null when -wait-limit is 0.
  options.WaitBudget = waitBudget;
  options.CaFile = settings.CaFile;
  options.Insecure = settings.Insecure;
  options.CertificateHint = std::string(kCertificateHint);
  // The clamp also makes the narrowing from int64_t to int lossless: 250 becomes 100 and -3
  // becomes 0. NetworkSettingsProblem refuses such values with a message, but this function does
  // not depend on its having been called.
  options.Retries = static_cast<int>(std::clamp<int64_t>(settings.Retries, 0, kMaxRetries));
  options.Notice = sinks.Notice;
  // The trace sink is connected only on request, while notices of waits and retries are connected
  // regardless of -trace.
  if (settings.Trace) options.Trace = sinks.Trace;
}

// The listing comes from the registered options, so this has to run after registerOptions.
std::string usageText(const cli::FlagSet& flags) {
  return fmt::format(
             "docferry v{} - Sync GitLab or Local ObjectScript files to InterSystems IRIS via Atelier API\n\n"
             "Usage:\n"
             "  Local Folder Mode:\n"
             "    docferry -dir ./src -ns USER\n\n"
             "  GitLab Mode:\n"
             "    docferry -gitlab-project mygroup/myrepo -gitlab-token <token> -ns USER\n\n"
             "Flags:\n",
             kVersion) +
         flags.Listing();
}

}  // namespace

// `flags` holds the addresses of fields in line.Settings, so `line` has to stay in place until the
// last use of `flags`; both are locals, and `line` is handed out only at the end.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const EnvironmentLookup& environment) {
  CommandLine line;
  cli::FlagSet flags;
  registerOptions(flags, line.Settings, environment);
  line.Parsed = flags.Parse(args);
  // Read before the file is applied, so it tells whether the arguments themselves named targets.
  const bool forTargets = !line.Settings.TargetNames.empty();
  // Collects the names of the options that the file supplied. WasSet answers for the command line,
  // so both have to be asked to learn whether an option was given at all.
  std::set<std::string> filled;
  if (line.Parsed.Status == cli::ParseStatus::Parsed) {
    loadConfigFile(line, flags, environment);
    if (line.Config) ApplyFileTable(flags, line.Config->Defaults, filled);
  }
  // Runs after the file's defaults are in, so a bad value from docferry.toml is refused like a
  // typed one. It can turn line.Parsed into a failure, which then skips the block below.
  checkValues(line, flags);
  // Built whatever the outcome, so the caller has the text at hand for a request for help or a
  // failed parse as well.
  line.Usage = usageText(flags);
  if (line.Parsed.Status == cli::ParseStatus::Parsed) {
    // Keeps the spelling that was used: -atelier-url is listed as itself and not as -endpoint, so
    // that a message can name what was typed.
    for (const char* name : {"endpoint", "atelier-url", "user", "pass", "pass-file", "ns"})
      if (flags.WasSet(name)) line.ServerOptionsGiven.push_back(std::string("-") + name);
    line.PassOnCommandLine = flags.WasSet("pass");
    line.TokenOnCommandLine = flags.WasSet("gitlab-token");
    line.ReportRequested = flags.WasSet("report");
    // A variable that is set but empty counts as not given.
    line.EndpointGiven = flags.WasSet("endpoint") || flags.WasSet("atelier-url") ||
                         !environment(std::string(kEndpointVariable)).value_or("").empty();
    line.Settings.TimeoutGiven = flags.WasSet("timeout");
    line.JunitRequested = flags.WasSet("junit");
    // The file's options count as given too. For the timeout this changes behaviour:
    // BuildPipelineConfig passes it to the GitLab client only when TimeoutGiven is true, and
    // otherwise keeps that client's own setting.
    line.Settings.TimeoutGiven = line.Settings.TimeoutGiven || filled.contains("timeout");
    line.ReportRequested = line.ReportRequested || filled.contains("report");
    line.JunitRequested = line.JunitRequested || filled.contains("junit");
    line.EndpointGiven = line.EndpointGiven || filled.contains("endpoint");
    // With -target each target names its own server; these would only blur which one is used.
    if (!forTargets) {
      // What docferry.toml names beats the environment, as it does for the password.
      ApplyEnvironmentDefaults(flags, line.Settings, [&](const std::string& name) -> std::optional<std::string> {
        // Answering nullopt makes the variable look unset to ApplyEnvironmentDefaults, so the
        // value from the file stays. The two are judged separately: a file that names only the
        // endpoint still lets the user come from the environment.
        if ((name == kEndpointVariable && filled.contains("endpoint")) || (name == kUserVariable && filled.contains("user")))
          return std::nullopt;
        return environment(name);
      });
      // The pointers refer into line.Config and are used within this call only. Without a file the
      // list is empty and the password can come from the other sources alone.
      std::vector<const config::Table*> tables;
      if (line.Config) tables.push_back(&line.Config->Defaults);
      const std::string who = line.Config ? line.Config->Path + " [defaults]" : "";
      // A failure goes to PasswordProblem and leaves line.Parsed as it is, so the caller must
      // check both before it starts a run.
      if (auto password = ApplyPasswordSource(flags, line.Settings, tables, environment, who); !password)
        line.PasswordProblem = password.error().message();
    }
  }
  return line;
}

Result<Settings> SettingsForTarget(const std::vector<std::string>& args, const EnvironmentLookup& environment,
                                   const config::ConfigFile& file, const config::Target& target) {
  // Starts from fresh settings for each call, so nothing that one target filled in can carry over
  // to the next.
  CommandLine line;
  cli::FlagSet flags;
  registerOptions(flags, line.Settings, environment);
  line.Parsed = flags.Parse(args);
  std::set<std::string> filled;
  // The target's own table goes before the defaults because the earlier source wins. If both name
  // a namespace and the command line does not, the target's is used; swapping the two calls would
  // reverse that.
  ApplyFileTable(flags, target.Own, filled);
  ApplyFileTable(flags, file.Defaults, filled);
  // Does nothing when the arguments failed to parse, so the status test below catches a parser
  // error and a bad value alike, both under the target's name.
  checkValues(line, flags);
  const std::string who = fmt::format("target {}", target.Name);
  if (line.Parsed.Status != cli::ParseStatus::Parsed) return Fail(who, Error(line.Parsed.Message));
  // The tables are listed in the same order of precedence as above. DOCFERRY_ENDPOINT and
  // DOCFERRY_USER are not consulted in this function, since ApplyEnvironmentDefaults is not
  // called.
  if (auto password = ApplyPasswordSource(flags, line.Settings, {&target.Own, &file.Defaults}, environment, who);
      !password)
    return std::unexpected(password.error());
  line.Settings.TimeoutGiven = flags.WasSet("timeout") || filled.contains("timeout");
  return line.Settings;
}

std::optional<std::string> NetworkSettingsProblem(const Settings& settings) {
  // Both ends are allowed: 0 and 100 pass, -1 and 101 are refused.
  if (settings.Retries < 0 || settings.Retries > kMaxRetries)
    return fmt::format("❌ Error: -retries must be between 0 and {}, not {}.", kMaxRetries, settings.Retries);
  // Opens the file just to see that it can be read; its contents are not examined here. An empty
  // name means that the option was left out.
  if (!settings.CaFile.empty() && !std::ifstream(settings.CaFile)) {
    return fmt::format(
        "❌ Error: cannot read the -cacert file {}: {}. Name a PEM file of trusted certificate authorities.",
        settings.CaFile, std::strerror(errno));
  }
  return std::nullopt;
}

pipeline::PipelineConfig BuildPipelineConfig(const Settings& settings, const NetworkSinks& sinks) {
  pipeline::PipelineConfig config;
  // One budget of rate-limit waits for the whole run, whichever server asks for them.
  std::shared_ptr<net::WaitBudget> waitBudget;
  // A limit of 0 means no limit, expressed as a null budget and not as a budget of zero. The
  // default of 5m gives one of 300000 milliseconds.
  if (settings.WaitLimitDuration.count() > 0) waitBudget = std::make_shared<net::WaitBudget>(settings.WaitLimitDuration);
  net::HttpClientOptions atelierHttp = atelier::ProductHttpOptions();
  applyNetworkSettings(atelierHttp, settings, sinks, waitBudget);
  // The IRIS client takes -timeout even when it is just the default, unlike the GitLab client
  // below.
  atelierHttp.IdleTimeout = settings.RequestTimeout;
  config.AtelierClient = atelier::NewClient(settings.Endpoint, settings.User, settings.Password,
                                            {atelier::WithNamespace(settings.Ns), atelier::WithHttpOptions(atelierHttp)});
  // Without a project no GitLab client is built, and config.GitLabClient keeps its initial value.
  if (!settings.GitlabProject.empty()) {
    net::HttpClientOptions gitlabHttp{.Timeout = gitlab::kRequestTimeout};
    applyNetworkSettings(gitlabHttp, settings, sinks, waitBudget);
    // An idle limit is added only when the user or the file asked for one; the overall Timeout set
    // above stays in force beside it.
    if (settings.TimeoutGiven) gitlabHttp.IdleTimeout = settings.RequestTimeout;
    config.GitLabClient = gitlab::NewClient(settings.GitlabURL, settings.GitlabToken, std::move(gitlabHttp));
  }
  config.Directory = settings.Directory;
  config.GitLabProject = settings.GitlabProject;
  config.GitLabRef = settings.GitlabRef;
  config.GitLabPath = settings.GitlabPath;
  config.Namespace = settings.Ns;
  config.Compile = settings.Compile;
  config.CompileFlags = settings.CompileFlags;
  config.Concurrency = settings.Concurrency;
  config.DryRun = settings.DryRun;
  config.Verbose = settings.Verbose;
  config.SkipUnchanged = settings.SkipUnchanged || settings.Watch;  // a watch only sends what differs
  config.CompileTimeout = settings.CompileTimeoutLimit;
  config.Plan = settings.Plan;
  config.Diff = settings.Diff;
  config.PrunePatterns = settings.PrunePatterns;
  config.PruneMax = settings.PruneMax;
  config.TestPatterns = settings.TestPatterns;
  config.TestTimeout = settings.TestTimeoutLimit;
  config.Exclude = settings.ExcludeRules;
  // A name that is not recognised falls back to UTF-8 here without a message, so a bad -encoding
  // has to be reported before this point.
  config.Encoding = scanner::ParseSourceEncoding(settings.Encoding).value_or(scanner::SourceEncoding::Utf8);
  config.AllowOutsideLinks = settings.AllowOutsideLinks;
  config.GitLabArchive = settings.GitlabArchive;
  config.MaxArchiveBytes = settings.MaxArchiveByteCount;
  config.PullPatterns = settings.PullPatterns;
  config.PullOverwrite = settings.PullOverwrite;
  // Every text other than "stop" becomes Warn, so the spelling has to be checked earlier, in the
  // Drift step.
  config.Drift = settings.Drift == "stop" ? pipeline::DriftPolicy::Stop : pipeline::DriftPolicy::Warn;
  config.DriftGiven = settings.DriftGiven;
  config.WebApps = settings.WebApps;
  return config;
}

}  // namespace docferry::app
