/*
 * Drives a run from source files to tested documents by calling the stage functions in a fixed
 * order and turning the first one that stops into a RunOutcome. GatherSources produces the shared
 * file list, DeployTo builds a result around it and connects, and PlanAndApply plans, then prints
 * or applies, compiles and tests. One PipelineResult is handed by reference from stage to stage
 * and moved into the outcome at the end, so whatever the stages recorded before a failure still
 * reaches the caller. A pull leaves this path before anything is gathered.
 */
#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include "pipeline/stages.h"

namespace docferry::pipeline {
namespace {

// Every listed file has a record from the start; the stages fill in what became of it.
std::unique_ptr<PipelineResult> resultFor(SharedFiles files, PassedOverCounts passedOver = {}) {
  auto result = std::make_unique<PipelineResult>();
  result->ScannedFiles = std::move(files);
  result->PassedOver = std::move(passedOver);
  // Reads the files from the result because `files` has just been moved from. Documents[i] must
  // stay the record of ScannedFiles[i]: DeployMemory::Remember pairs the two by index.
  for (const scanner::FileItem& item : result->ScannedFiles)
    result->Documents.push_back(DocumentRecord{item.RelPath, item.DocName});
  return result;
}

Result<std::vector<scanner::FileItem>> gatherFrom(const PipelineConfig& config, ui::Printer& printer,
                                                  GatherNotes& notes) {
  switch (config.Source()) {
    case SourceKind::Folder: {
      printer.Out(fmt::format("📁 Scanning local directory: {}\n", config.Directory));
      printer.Flush();
      auto files = GatherFromFolder(config, printer, &notes);
      if (!files)
        return std::unexpected(
            Error::Wrap("local directory scan failed", std::move(files.error())).From(ErrorSource::LocalFiles));
      return files;
    }
    // The Refused kind makes EndRunAt end the run as Refused rather than Failed.
    case SourceKind::None:
      return Fail("no source specified: provide either --dir or --gitlab-project", ErrorSource::Option,
                  ErrorKind::Refused);
    // Both GitLab sources leave the switch to share the client check below; the gatherings
    // dereference GitLabClient without testing it.
    case SourceKind::GitLabTree:
    case SourceKind::GitLabArchive: break;
  }
  if (!config.GitLabClient) return Fail("GitLab client is not configured");
  return config.Source() == SourceKind::GitLabArchive ? GatherFromGitLabArchive(config, printer, &notes)
                                                      : GatherFromGitLab(config, printer, &notes);
}

// The gathering, then what it noticed: an -exclude glob that left out nothing is told at once.
Result<std::vector<scanner::FileItem>> gather(const PipelineConfig& config, ui::Printer& printer,
                                              PassedOverCounts& passedOver) {
  GatherNotes notes;
  auto files = gatherFrom(config, printer, notes);
  // After a failed gathering no glob is reported as unused, since the files it would match may not
  // have been reached, and `passedOver` stays as the caller gave it.
  if (!files) return files;
  SayUnusedExcludes(config, notes, *files, printer);
  passedOver = std::move(notes.PassedOver);
  return files;
}

// -dry-run and -plan name the test classes a deploy would run.
void printTestClasses(const PipelineResult& result, std::string_view found, ui::Printer& printer) {
  if (result.Tests.Classes.empty()) return;
  printer.Out(fmt::format("\n🧪 Test classes {} ({}):\n", found, result.Tests.Classes.size()));
  for (const std::string& name : result.Tests.Classes) printer.Out(fmt::format("  - {}\n", printer.ForOut(name)));
}

// The outcome of a run that a stage ended: with its failure, or cancelled.
RunOutcome endAt(RunStage stage, std::unique_ptr<PipelineResult> result, RunEnd end) {
  // A cancelled stage may carry an error too: the error is kept in the outcome, but the ending is
  // still Cancelled.
  return EndRunAt(stage, std::move(result), std::move(end.Error),
                  end.Cancelled ? RunEnding::Cancelled : RunEnding::Finished);
}

}  // namespace

std::unique_ptr<Pipeline> NewPipeline(PipelineConfig config) {
  if (config.Namespace.empty()) config.Namespace = kDefaultNamespace;
  if (config.CompileFlags.empty()) config.CompileFlags = kDefaultCompileFlags;
  // Zero and negative values both become 4, while 1 is kept. No upper cap is applied here;
  // GatherFromGitLab, for one, limits its own workers to kMaxUploadWorkers.
  if (config.Concurrency <= 0) config.Concurrency = kDefaultConcurrency;
  return std::make_unique<Pipeline>(Pipeline{std::move(config)});
}

RunOutcome EndRunAt(RunStage stage, std::unique_ptr<PipelineResult> result, std::optional<Error> error,
                    RunEnding otherwise) {
  // With DryRun as `otherwise`, no error gives DryRun, a Refused error gives Refused and an error
  // of another kind gives Failed.
  RunEnding ending = otherwise;
  if (otherwise == RunEnding::Cancelled)
    ending = RunEnding::Cancelled;
  else if (error)
    ending = error->kind() == ErrorKind::Refused ? RunEnding::Refused : RunEnding::Failed;
  return RunOutcome{std::move(result), std::move(error), stage, ending};
}

std::expected<Sources, RunOutcome> GatherSources(const PipelineConfig& config, ui::Printer& printer) {
  PassedOverCounts passedOver;
  auto files = gather(config, printer, passedOver);
  // The outcome has a null Result here, so callers must test it before reading documents.
  if (!files) return std::unexpected(EndRunAt(RunStage::Gather, nullptr, std::move(files.error())));
  if (files->empty()) {
    printer.Out("⚠️  No supported ObjectScript files (.cls, .mac, .inc, .dfi, etc.) found.\n");
    // An empty tree is no error: the run ends as Finished with no documents, but keeps the counts
    // of files passed over.
    return std::unexpected(EndRunAt(RunStage::Gather, resultFor({}, std::move(passedOver)), std::nullopt));
  }
  ListSources(*files, printer);
  if (config.Verbose && !config.WebApps.empty()) NoteWebFilesOfSourceTypes(*files, printer);
  // Moves the file list away, so the listing and the web file notes above have to come first.
  std::unique_ptr<PipelineResult> result = resultFor(std::move(*files), std::move(passedOver));
  if (StageStep checked = CheckSources(config, *result, printer); !checked)
    return std::unexpected(endAt(RunStage::Check, std::move(result), std::move(checked.error())));
  // Choosing the classes here lets a failure end the run before DeployTo connects, and gives a dry
  // run its names to print.
  if (StageStep tests = ChooseTestClasses(config, result->ScannedFiles, *result); !tests)
    return std::unexpected(endAt(RunStage::Check, std::move(result), std::move(tests.error())));
  if (config.Mode() == RunMode::DryRun) {
    printTestClasses(*result, "found", printer);
    printer.Out("\n🚀 Dry-run enabled. Skipping upload and compilation.\n");
    return std::unexpected(EndRunAt(RunStage::List, std::move(result), std::nullopt, RunEnding::DryRun));
  }
  printer.Flush();
  // Only the files and counts go on. This result is dropped with its records and test classes,
  // which is why DeployTo builds a new one and chooses the classes again.
  return Sources{result->ScannedFiles, result->PassedOver};
}

RunOutcome DeployTo(const PipelineConfig& config, const Sources& sources, ui::Printer& printer) {
  // Each call has its own result and only reads `sources`, so calls for several servers do not
  // write to each other's records.
  std::unique_ptr<PipelineResult> result = resultFor(sources.Files, sources.PassedOver);
  if (StageStep tests = ChooseTestClasses(config, result->ScannedFiles, *result); !tests)
    return endAt(RunStage::Check, std::move(result), std::move(tests.error()));
  // Whatever stops the run before the uploads leaves every listed document "skipped".
  if (StageStep connected = ConnectToServer(config, *result, printer); !connected)
    return endAt(RunStage::Connect, std::move(result), std::move(connected.error()));
  return PlanAndApply(config, std::move(result), printer);
}

RunOutcome PlanAndApply(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer) {
  const bool planOnly = config.Mode() == RunMode::Plan;
  Result<Plan> plan = MakePlan(config, result->ScannedFiles, printer);
  if (!plan) return EndRunAt(RunStage::Plan, std::move(result), std::move(plan.error()));
  // Only plan mode ends here on a cancelled plan; a deploy goes on to ApplyPlan with it.
  if (planOnly && plan->Cancelled) return EndRunAt(RunStage::Plan, std::move(result), std::nullopt, RunEnding::Cancelled);
  RecordPlan(config, *plan, *result);
  if (planOnly) {
    StageStep printed = PrintPlan(config, *plan, *result, printer);
    if (!printed) return endAt(RunStage::Plan, std::move(result), std::move(printed.error()));
    printTestClasses(*result, "a deploy would run", printer);
    return EndRunAt(RunStage::Plan, std::move(result), std::nullopt, RunEnding::PlanShown);
  }
  // A cancel says what it stopped; the tests' line would only repeat it.
  if (StageStep applied = ApplyPlan(config, *plan, *result, printer); !applied) {
    // With one failed upload on record the tests' line says "uploads failed"; with none, the
    // deploy stopped for another reason before compiling.
    if (!applied.error().Cancelled)
      SayTestsNotRun(config, *result,
                     result->FailedUploads.empty() ? "the deploy stopped before the compile" : "uploads failed", printer);
    return endAt(RunStage::Apply, std::move(result), std::move(applied.error()));
  }
  // Reached only when ApplyPlan succeeded, just as the tests below run only after a successful
  // compile.
  if (StageStep compiled = CompileApplied(config, *plan, *result, printer); !compiled) {
    if (!compiled.error().Cancelled) SayTestsNotRun(config, *result, "the compile failed", printer);
    return endAt(RunStage::Compile, std::move(result), std::move(compiled.error()));
  }
  StageStep tested = RunTestsAfterCompile(config, *result, printer);
  if (!tested) return endAt(RunStage::Test, std::move(result), std::move(tested.error()));
  return EndRunAt(RunStage::Test, std::move(result), std::nullopt);
}

RunOutcome Pipeline::Run(ui::Printer& printer) const {
  if (Config.Mode() == RunMode::Pull) return Pull(Config, printer);
  std::expected<Sources, RunOutcome> sources = GatherSources(Config, printer);
  // RunOutcome owns its result through a unique_ptr, so it can only be moved out.
  if (!sources) return std::move(sources.error());
  return DeployTo(Config, *sources, printer);
}

}  // namespace docferry::pipeline
