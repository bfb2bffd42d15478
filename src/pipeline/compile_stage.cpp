// The compile stage: takes the plan and what applying it uploaded; compiles the uploaded
// documents and the unchanged ones the server has not compiled, and gives the compile's
// failure, if any, recording the request in the run's result.
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "kinds/document_kinds.h"
#include "pipeline/compile.h"
#include "pipeline/stages.h"

namespace docferry::pipeline {
namespace {

// Incremental runs compile with "b" as well, so that classes depending on a changed class are
// compiled too, although they were not uploaded.
std::string withDependents(const std::string& flags) {
  return flags.find('b') == std::string::npos ? flags + "b" : flags;
}

}  // namespace

StageStep CompileApplied(const PipelineConfig& config, const Plan& plan, PipelineResult& result, ui::Printer& printer) {
  if (!config.Compile) return {};
  std::vector<std::string> toCompile;
  for (const std::string& name : result.UploadedDocs)
    if (kinds::IsCompiled(name)) toCompile.push_back(name);
  std::set<std::string_view> named(result.UploadedDocs.begin(), result.UploadedDocs.end());
  for (const std::string& name : plan.AlsoCompile)
    if (!named.contains(name) && kinds::IsCompiled(name)) toCompile.push_back(name);
  if (toCompile.empty()) {
    printer.Out("\n✅ Nothing to compile: no document changed, and the server has compiled every one.\n");
    return {};
  }
  CompileState state;
  CompileRecord& record = result.Compile;
  record.Requested = true;
  record.Flags = plan.Compared ? withDependents(config.CompileFlags) : config.CompileFlags;
  auto started = std::chrono::steady_clock::now();
  CompileOutcome compiled = CompileAndReport(config, toCompile, record.Flags, state, printer);
  record.Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  record.Errors = std::move(compiled.Errors);
  record.Ok = !compiled.Failure && !compiled.Cancelled;
  record.Console = std::move(compiled.Console);
  if (compiled.Cancelled) return std::unexpected(RunEnd::ByCancel());
  if (!compiled.Failure) return {};
  record.Failure = compiled.Failure;
  return std::unexpected(std::move(*compiled.Failure));
}

}  // namespace docferry::pipeline
