#include "app/front_end.h"

#include <fmt/format.h>

#include "atelier/client.h"
#include "cli/duration.h"
#include "cli/flag_set.h"
#include "gitlab/client.h"
#include "pipeline/pipeline.h"
#include "util/cancel.h"
#include "util/quote.h"

namespace docferry::app {
namespace {

// The password of the IRIS user that a fresh installation has; supplied by the build.
constexpr const char* kDefaultPassword = DOCFERRY_DEFAULT_PASSWORD;

void registerOptions(cli::FlagSet& flags, Settings& s, const EnvironmentLookup& environment) {
  std::string endpoint(kDefaultEndpoint);
  flags.AddText("endpoint", &s.endpoint, endpoint, "Atelier REST API endpoint URL");
  flags.AddText("atelier-url", &s.endpoint, endpoint, "Atelier REST API endpoint URL (alias)");
  flags.AddText("user", &s.user, "_SYSTEM", "Atelier / IRIS username");
  flags.AddText("pass", &s.password, kDefaultPassword, "Atelier / IRIS password", false);
  flags.AddText("ns", &s.ns, "USER", "Target InterSystems IRIS namespace");
  flags.AddText("dir", &s.directory, "", "Local folder of ObjectScript files to traverse and upload");
  flags.AddText("d", &s.directory, "", "Local folder of ObjectScript files (shorthand)");
  flags.AddText("gitlab-url", &s.gitlabURL, std::string(gitlab::kDefaultBaseURL), "GitLab base URL");
  flags.AddText("gitlab-token", &s.gitlabToken, environment("GITLAB_TOKEN").value_or(""),
                "GitLab access token (defaults to GITLAB_TOKEN env var)", false);
  flags.AddText("gitlab-project", &s.gitlabProject, "", "GitLab project ID or path (e.g. 12345 or mygroup/myproject)");
  flags.AddText("gitlab-ref", &s.gitlabRef, "main", "GitLab git branch/tag/ref");
  flags.AddText("gitlab-path", &s.gitlabPath, "", "GitLab subpath within repository to scan");
  flags.AddBoolean("compile", &s.compile, true, "Compile documents in IRIS after uploading");
  flags.AddText("compile-flags", &s.compileFlags, "ck", "Atelier compilation flags (e.g., ck, cuk, d)");
  flags.AddInteger("concurrency", &s.concurrency, 4, "Number of concurrent uploads");
  flags.AddBoolean("dry-run", &s.dryRun, false, "Preview files to upload without modifying IRIS server");
  flags.AddBoolean("v", &s.verbose, false, "Enable verbose logging");
  flags.AddBoolean("version", &s.version, false, "Print version and exit");
  flags.AddBoolean("skip-unchanged", &s.skipUnchanged, false,
                   "Upload only documents whose text differs from the server's copy");
  flags.AddText("compile-timeout", &s.compileTimeout, "0",
                "Longest time a compile may take, e.g. 90s, 15m, 1h30m (0: no limit)");
}

// Options whose text needs more than the parser's checks; a bad value is an option error.
void checkValues(CommandLine& line) {
  if (line.parsed.status != cli::ParseStatus::Parsed) return;
  Settings& s = line.settings;
  Result<std::chrono::milliseconds> limit = cli::ParseDuration(s.compileTimeout);
  if (!limit) {
    line.parsed = {cli::ParseStatus::Failed,
                   fmt::format("invalid value {} for flag -compile-timeout: {}; write a duration like 90s, 15m or "
                               "1h30m, or 0 for no limit",
                               Quote(s.compileTimeout), limit.error().message())};
    return;
  }
  s.compileTimeoutLimit = *limit;
}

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

CommandLine ParseCommandLine(const std::vector<std::string>& args, const EnvironmentLookup& environment) {
  CommandLine line;
  cli::FlagSet flags;
  registerOptions(flags, line.settings, environment);
  line.parsed = flags.Parse(args);
  checkValues(line);
  line.usage = usageText(flags);
  return line;
}

pipeline::PipelineConfig BuildPipelineConfig(const Settings& settings) {
  pipeline::PipelineConfig config;
  config.AtelierClient =
      atelier::NewClient(settings.endpoint, settings.user, settings.password, {atelier::WithNamespace(settings.ns)});
  if (!settings.gitlabProject.empty()) config.GitLabClient = gitlab::NewClient(settings.gitlabURL, settings.gitlabToken);
  config.Directory = settings.directory;
  config.GitLabProject = settings.gitlabProject;
  config.GitLabRef = settings.gitlabRef;
  config.GitLabPath = settings.gitlabPath;
  config.Namespace = settings.ns;
  config.Compile = settings.compile;
  config.CompileFlags = settings.compileFlags;
  config.Concurrency = settings.concurrency;
  config.DryRun = settings.dryRun;
  config.Verbose = settings.verbose;
  config.SkipUnchanged = settings.skipUnchanged;
  config.CompileTimeout = settings.compileTimeoutLimit;
  return config;
}

int RunFrontEnd(const std::vector<std::string>& args, const EnvironmentLookup& environment, std::ostream& out,
                std::ostream& err, bool smartTerminal) {
  ui::Printer printer(out, err, smartTerminal);
  CommandLine line = ParseCommandLine(args, environment);
  const Settings& settings = line.settings;
  if (line.parsed.status == cli::ParseStatus::HelpRequested) {
    printer.Err(line.usage);
    return 0;
  }
  if (line.parsed.status == cli::ParseStatus::Failed) {
    printer.Err(line.parsed.message + "\n" + line.usage);
    return 2;
  }
  if (settings.version) {
    printer.Out(fmt::format("docferry v{}\n", kVersion));
    printer.Flush();
    return 0;
  }
  if (settings.directory.empty() && settings.gitlabProject.empty()) {
    printer.Err("❌ Error: Please specify a source directory (-dir) or a GitLab project (-gitlab-project).\n" +
                line.usage);
    return 1;
  }

  std::unique_ptr<pipeline::Pipeline> run = pipeline::NewPipeline(BuildPipelineConfig(settings));
  pipeline::RunOutcome outcome = run->Run(printer);
  printer.Flush();

  // Ctrl-C or SIGTERM: the run has said what it stopped; the status tells which signal it was.
  if (outcome.result && outcome.result->Cancelled) return CancelExitStatus() != 0 ? CancelExitStatus() : 130;
  if (outcome.error) {
    printer.Err(fmt::format("\n💥 Error executing pipeline: {}\n", outcome.error->message()));
    return 1;
  }
  if (!outcome.result->FailedUploads.empty()) {
    printer.Err(fmt::format("\n⚠️  Completed with {} upload error(s).\n", outcome.result->FailedUploads.size()));
    return 2;
  }
  return 0;
}

}  // namespace docferry::app
