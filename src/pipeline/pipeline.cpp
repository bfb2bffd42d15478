#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include "pipeline/preflight.h"
#include "pipeline/pull_stage.h"
#include "pipeline/stages.h"
#include "scanner/scan.h"

namespace docferry::pipeline {

std::unique_ptr<Pipeline> NewPipeline(PipelineConfig config) {
  if (config.Namespace.empty()) config.Namespace = "USER";
  if (config.CompileFlags.empty()) config.CompileFlags = "ck";
  if (config.Concurrency <= 0) config.Concurrency = 4;
  return std::make_unique<Pipeline>(Pipeline{std::move(config)});
}

RunOutcome Pipeline::Run(ui::Printer& printer) const {
  auto failure = [](Error error) { return RunOutcome{nullptr, std::move(error)}; };
  if (!Config.PullPatterns.empty()) return Pull(Config, printer);
  auto result = std::make_unique<PipelineResult>();

  if (!Config.Directory.empty()) {
    printer.Out(fmt::format("📁 Scanning local directory: {}\n", Config.Directory));
    printer.Flush();
    auto files = GatherFromFolder(Config, printer);
    if (!files) return failure(Error::Wrap("local directory scan failed", std::move(files.error())));
    result->ScannedFiles = std::move(*files);
  } else if (Config.GitLabProject.empty()) {
    return failure(Error("no source specified: provide either --dir or --gitlab-project"));
  } else if (!Config.GitLabClient) {
    return failure(Error("GitLab client is not configured"));
  } else {
    auto files = Config.GitLabArchive ? GatherFromGitLabArchive(Config, printer) : GatherFromGitLab(Config, printer);
    if (!files) return failure(std::move(files.error()));
    result->ScannedFiles = std::move(*files);
  }

  if (result->ScannedFiles.empty()) {
    printer.Out("⚠️  No supported ObjectScript files (.cls, .mac, .inc, .dfi, etc.) found.\n");
    return RunOutcome{std::move(result), std::nullopt};
  }

  // Every listed file has a record from here on; the delivery stage fills in what happened.
  for (const scanner::FileItem& item : result->ScannedFiles)
    result->Documents.push_back(DocumentRecord{item.RelPath, item.DocName});

  // The listing is built whole and written once: it can run to many thousands of lines.
  std::string listing = fmt::format("🔍 Discovered {} file(s) for upload:\n", result->ScannedFiles.size());
  for (const scanner::FileItem& item : result->ScannedFiles) {
    fmt::format_to(std::back_inserter(listing), "   • {}  ➔  [IRIS Doc: {}]\n", printer.ForOut(item.RelPath),
                   printer.ForOut(item.DocName));
  }
  printer.Out(listing);

  PreflightReport preflight = CheckBeforeUpload(result->ScannedFiles, Config.Encoding, Config.Directory.empty(),
                                                Config.AllowOutsideLinks);
  if (preflight.problems > 0) {
    printer.Err(printer.ForErrLines(preflight.text));
    for (size_t i = 0; i < preflight.fileProblems.size(); ++i) {
      if (!preflight.fileProblems[i]) continue;
      result->Documents[i].Outcome = DocumentOutcome::Refused;
      result->Documents[i].Error = std::move(preflight.fileProblems[i]);
    }
    return RunOutcome{std::move(result),
                      Error(fmt::format("the checks before upload found {} problem(s); nothing was sent to the server",
                                        preflight.problems))};
  }

  if (Config.DryRun) {
    printer.Out("\n🚀 Dry-run enabled. Skipping upload and compilation.\n");
    return RunOutcome{std::move(result), std::nullopt};
  }
  printer.Flush();
  return Deliver(Config, std::move(result), printer);
}

}  // namespace docferry::pipeline
