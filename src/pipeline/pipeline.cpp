#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include "pipeline/stages.h"

namespace docferry::pipeline {
namespace {

// Every listed file has a record from the start; the stages fill in what became of it.
std::unique_ptr<PipelineResult> resultFor(SharedFiles files) {
  auto result = std::make_unique<PipelineResult>();
  result->ScannedFiles = std::move(files);
  for (const scanner::FileItem& item : result->ScannedFiles)
    result->Documents.push_back(DocumentRecord{item.RelPath, item.DocName});
  return result;
}

Result<std::vector<scanner::FileItem>> gather(const PipelineConfig& config, ui::Printer& printer) {
  switch (config.Source()) {
    case SourceKind::Folder: {
      printer.Out(fmt::format("📁 Scanning local directory: {}\n", config.Directory));
      printer.Flush();
      auto files = GatherFromFolder(config, printer);
      if (!files)
        return std::unexpected(
            Error::Wrap("local directory scan failed", std::move(files.error())).From(ErrorSource::LocalFiles));
      return files;
    }
    case SourceKind::None:
      return Fail("no source specified: provide either --dir or --gitlab-project", ErrorSource::Option,
                  ErrorKind::Refused);
    case SourceKind::GitLabTree:
    case SourceKind::GitLabArchive: break;
  }
  if (!config.GitLabClient) return Fail("GitLab client is not configured");
  return config.Source() == SourceKind::GitLabArchive ? GatherFromGitLabArchive(config, printer)
                                                      : GatherFromGitLab(config, printer);
}

// -dry-run and -plan name the test classes a deploy would run.
void printTestClasses(const PipelineResult& result, std::string_view found, ui::Printer& printer) {
  if (result.TestClasses.empty()) return;
  printer.Out(fmt::format("\n🧪 Test classes {} ({}):\n", found, result.TestClasses.size()));
  for (const std::string& name : result.TestClasses) printer.Out(fmt::format("  - {}\n", printer.ForOut(name)));
}

}  // namespace

std::unique_ptr<Pipeline> NewPipeline(PipelineConfig config) {
  if (config.Namespace.empty()) config.Namespace = kDefaultNamespace;
  if (config.CompileFlags.empty()) config.CompileFlags = kDefaultCompileFlags;
  if (config.Concurrency <= 0) config.Concurrency = kDefaultConcurrency;
  return std::make_unique<Pipeline>(Pipeline{std::move(config)});
}

std::expected<Sources, RunOutcome> GatherSources(const PipelineConfig& config, ui::Printer& printer) {
  auto files = gather(config, printer);
  if (!files) return std::unexpected(RunOutcome{nullptr, std::move(files.error())});
  if (files->empty()) {
    printer.Out("⚠️  No supported ObjectScript files (.cls, .mac, .inc, .dfi, etc.) found.\n");
    return std::unexpected(RunOutcome{resultFor({}), std::nullopt});
  }
  ListSources(*files, printer);
  std::unique_ptr<PipelineResult> result = resultFor(std::move(*files));
  if (StageStep checked = CheckSources(config, *result, printer); !checked)
    return std::unexpected(RunOutcome{std::move(result), std::move(checked.error().error)});
  if (auto tests = ChooseTestClasses(config, result->ScannedFiles, *result); !tests)
    return std::unexpected(RunOutcome{std::move(result), std::move(tests.error())});
  if (config.Mode() == RunMode::DryRun) {
    printTestClasses(*result, "found", printer);
    printer.Out("\n🚀 Dry-run enabled. Skipping upload and compilation.\n");
    return std::unexpected(RunOutcome{std::move(result), std::nullopt});
  }
  printer.Flush();
  return Sources{result->ScannedFiles};
}

RunOutcome DeployTo(const PipelineConfig& config, const Sources& sources, ui::Printer& printer) {
  std::unique_ptr<PipelineResult> result = resultFor(sources.Files);
  if (auto tests = ChooseTestClasses(config, result->ScannedFiles, *result); !tests)
    return RunOutcome{std::move(result), std::move(tests.error())};
  // Whatever stops the run before the uploads leaves every listed document "skipped".
  if (Result<void> connected = ConnectToServer(config, *result, printer); !connected)
    return RunOutcome{std::move(result), std::move(connected.error())};
  return PlanAndApply(config, std::move(result), printer);
}

RunOutcome PlanAndApply(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer) {
  const bool planOnly = config.Mode() == RunMode::Plan;
  Result<Plan> plan = MakePlan(config, result->ScannedFiles, printer);
  if (!plan) return RunOutcome{std::move(result), std::move(plan.error())};
  if (planOnly && plan->Cancelled) {
    result->Cancelled = true;
    return RunOutcome{std::move(result), std::nullopt};
  }
  RecordPlan(config, *plan, *result);
  if (planOnly) {
    Result<void> printed = PrintPlan(config, *plan, *result, printer);
    if (printed) printTestClasses(*result, "a deploy would run", printer);
    return RunOutcome{std::move(result), printed ? std::nullopt : std::optional<Error>(std::move(printed.error()))};
  }
  if (StageStep applied = ApplyPlan(config, *plan, *result, printer); !applied) {
    SayTestsNotRun(config, *result,
                   result->FailedUploads.empty() ? "the deploy stopped before the compile" : "uploads failed", printer);
    return RunOutcome{std::move(result), std::move(applied.error().error)};
  }
  std::optional<Error> compileFailure = CompileApplied(config, *plan, *result, printer);
  std::optional<Error> testFailure = RunTestsAfterCompile(config, compileFailure, *result, printer);
  return RunOutcome{std::move(result), compileFailure ? std::move(compileFailure) : std::move(testFailure)};
}

RunOutcome Pipeline::Run(ui::Printer& printer) const {
  if (Config.Mode() == RunMode::Pull) return Pull(Config, printer);
  std::expected<Sources, RunOutcome> sources = GatherSources(Config, printer);
  if (!sources) return std::move(sources.error());
  return DeployTo(Config, *sources, printer);
}

}  // namespace docferry::pipeline
