#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include "pipeline/stages.h"
#include "scanner/scan.h"

namespace docferry::pipeline {

std::unique_ptr<Pipeline> NewPipeline(PipelineConfig config) {
  if (config.Namespace.empty()) config.Namespace = "USER";
  if (config.CompileFlags.empty()) config.CompileFlags = "ck";
  if (config.Concurrency <= 0) config.Concurrency = 4;
  return std::make_unique<Pipeline>(Pipeline{std::move(config)});
}

RunOutcome Pipeline::Run(std::ostream& out) const {
  auto failure = [](Error error) { return RunOutcome{nullptr, std::move(error)}; };
  auto result = std::make_unique<PipelineResult>();

  if (!Config.Directory.empty()) {
    out << fmt::format("📁 Scanning local directory: {}\n", Config.Directory);
    auto files = scanner::ScanLocalDirectory(Config.Directory);
    if (!files) return failure(Error::Wrap("local directory scan failed", std::move(files.error())));
    result->ScannedFiles = std::move(*files);
  } else if (Config.GitLabProject.empty()) {
    return failure(Error("no source specified: provide either --dir or --gitlab-project"));
  } else if (!Config.GitLabClient) {
    return failure(Error("GitLab client is not configured"));
  } else {
    auto files = GatherFromGitLab(Config, out);
    if (!files) return failure(std::move(files.error()));
    result->ScannedFiles = std::move(*files);
  }

  if (result->ScannedFiles.empty()) {
    out << "⚠️  No supported ObjectScript files (.cls, .mac, .inc, .dfi, etc.) found.\n";
    return RunOutcome{std::move(result), std::nullopt};
  }

  out << fmt::format("🔍 Discovered {} file(s) for upload:\n", result->ScannedFiles.size());
  std::string line;
  for (const scanner::FileItem& item : result->ScannedFiles) {
    line.clear();
    fmt::format_to(std::back_inserter(line), "   • {}  ➔  [IRIS Doc: {}]\n", item.RelPath, item.DocName);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }

  if (Config.DryRun) {
    out << "\n🚀 Dry-run enabled. Skipping upload and compilation.\n";
    return RunOutcome{std::move(result), std::nullopt};
  }
  out.flush();
  return Deliver(Config, std::move(result), out);
}

}  // namespace docferry::pipeline
