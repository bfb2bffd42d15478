#include "app/summary.h"

#include <fmt/format.h>

#include "ui/progress.h"
#include "util/terminal_text.h"

namespace docferry::app {
namespace {

std::string compileVerdict(const RunRecord& record) {
  if (record.cancelled) return "cancelled";
  if (record.dryRun) return "dry run";
  const pipeline::PipelineResult* result = record.result;
  if (result == nullptr || !result->Compile.Requested) return "not compiled";
  return result->Compile.Ok ? "compile succeeded" : "compile failed";
}

}  // namespace

std::string ClosingSummary(const RunRecord& record, bool listFailures) {
  const std::vector<pipeline::DocumentRecord> documents = DocumentsOf(record.result);
  const OutcomeCounts counts = CountOutcomes(documents);
  std::string text = fmt::format("📊 Summary: {} uploaded, {} unchanged, {} failed", counts.uploaded, counts.unchanged,
                                 counts.failed);
  if (counts.skipped > 0) fmt::format_to(std::back_inserter(text), ", {} skipped", counts.skipped);
  fmt::format_to(std::back_inserter(text), " · {} · {}\n", compileVerdict(record), ui::FormatElapsed(record.duration));

  if (!listFailures || counts.failed == 0) return text;
  fmt::format_to(std::back_inserter(text), "Failed documents ({}):\n", counts.failed);
  for (const pipeline::DocumentRecord& document : documents) {
    if (document.Outcome != pipeline::DocumentOutcome::Failed) continue;
    // The summary is shown on a terminal only.
    fmt::format_to(std::back_inserter(text), "   ❌ {} ({}): {}\n", EscapeControls(document.Document),
                   EscapeControls(document.File), EscapeControls(document.Error.value_or("")));
  }
  return text;
}

}  // namespace docferry::app
