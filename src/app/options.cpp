#include "app/options.h"

#include <fmt/format.h>

#include "app/credentials.h"
#include "atelier/client.h"
#include "gitlab/client.h"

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
  flags.AddText("pass-file", &s.passFile, "",
                "Read the Atelier / IRIS password from the first line of this file (- for standard input)");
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
  flags.AddBoolean("q", &s.quiet, false, "Quiet: print only failed uploads, a failed compile's output and the verdict");
  flags.AddText("report", &s.reportPath, "", "Write a JSON report of the run to this file");
  flags.AddBoolean("v", &s.verbose, false, "Enable verbose logging");
  flags.AddBoolean("version", &s.version, false, "Print version and exit");
  flags.AddText("encoding", &s.encoding, "utf-8", "Encoding of the source files: utf-8, latin1 or cp1252");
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
  line.usage = usageText(flags);
  if (line.parsed.status == cli::ParseStatus::Parsed) {
    line.passOnCommandLine = flags.WasSet("pass");
    line.reportRequested = flags.WasSet("report");
    ApplyEnvironmentDefaults(flags, line.settings, environment);
  }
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
  config.Encoding = scanner::ParseSourceEncoding(settings.encoding).value_or(scanner::SourceEncoding::Utf8);
  return config;
}

}  // namespace docferry::app
