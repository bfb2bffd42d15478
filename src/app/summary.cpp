/*
 * Builds the closing text of a run as one string and leaves the printing to the caller. The first
 * line is chosen by the kind of run and then extended with the compile verdict, the tests and the
 * time; further lines follow only when there is something to tell. The counts and the list of
 * failures come from the same document records, so they agree.
 */
#include "app/summary.h"

#include <fmt/format.h>

#include "pipeline/unit_tests.h"
#include "ui/progress.h"
#include "util/terminal_text.h"

namespace docferry::app {
namespace {

// The order decides which verdict wins: a cancelled plan reads "cancelled", and a plan or dry run
// is named before the compile result is looked at. Without a result the verdict is "not compiled".
std::string compileVerdict(const RunRecord& record) {
  if (record.Cancelled) return "cancelled";
  if (record.mode() == pipeline::RunMode::DryRun) return "dry run";
  if (record.plan()) return "plan only";
  const pipeline::PipelineResult* result = record.Result;
  if (result == nullptr || !result->Compile.Requested) return "not compiled";
  return result->Compile.Ok ? "compile succeeded" : "compile failed";
}

}  // namespace

std::string ClosingSummary(const RunRecord& record, bool listFailures) {
  const std::vector<pipeline::DocumentRecord> documents = DocumentsOf(record.Result);
  const OutcomeCounts counts = CountOutcomes(documents);
  std::string text = fmt::format("📊 Summary: {} uploaded, {} unchanged, {} failed", counts.Uploaded, counts.Unchanged,
                                 counts.Failed);
  // These three are added only when above zero, which keeps the line of an ordinary run short.
  if (counts.Skipped > 0) fmt::format_to(std::back_inserter(text), ", {} skipped", counts.Skipped);
  if (counts.Deleted > 0) fmt::format_to(std::back_inserter(text), ", {} deleted", counts.Deleted);
  if (counts.Refused > 0) fmt::format_to(std::back_inserter(text), ", {} refused", counts.Refused);
  // Replaces the line built so far instead of adding to it. The pull mode alone is not enough:
  // without a folder source the general line stays. Refused documents appear here as "not
  // written".
  if (record.mode() == pipeline::RunMode::Pull && record.sourceKind() == pipeline::SourceKind::Folder) {
    text = fmt::format("📊 Pull: {} pulled, {} unchanged, {} kept, {} not written, {} failed", counts.Pulled,
                       counts.Unchanged, counts.Kept, counts.Refused, counts.Failed);
  }
  // Comes after the pull test, so a plan of a pull ends up with the plan's line.
  if (record.plan()) {
    text = fmt::format("📊 Plan: {} new, {} changed, {} unchanged, {} to delete", counts.Added, counts.Changed,
                       counts.Unchanged, counts.ToDelete);
  }
  fmt::format_to(std::back_inserter(text), " · {}", compileVerdict(record));
  // Totals are shown when the tests have an outcome, and "tests not run" when there is only a
  // reason. With neither, the line does not mention tests.
  if (const pipeline::PipelineResult* result = record.Result; result != nullptr && result->Tests.Outcome) {
    const pipeline::UnitTestOutcome& tests = *result->Tests.Outcome;
    fmt::format_to(std::back_inserter(text), " · tests: {} passed, {} failed, {} skipped", tests.Passed, tests.Failed,
                   tests.Skipped);
  } else if (result != nullptr && !result->Tests.NotRunBecause.empty()) {
    text += " · tests not run";
  }
  fmt::format_to(std::back_inserter(text), " · {}\n", ui::FormatElapsed(record.Duration));
  if (const pipeline::PipelineResult* result = record.Result; result != nullptr && !result->PassedOver.empty()) {
    // -v names each file the walk of a folder passes over.
    const bool folder = record.sourceKind() == pipeline::SourceKind::Folder;
    fmt::format_to(std::back_inserter(text), "⏭️  Passed over {} file(s) of kinds docferry does not deploy: {}{}\n",
                   pipeline::PassedOverTotal(result->PassedOver), pipeline::PassedOverInWords(result->PassedOver),
                   folder ? " (-v names each)" : "");
  }

  if (!listFailures || counts.Failed == 0) return text;
  fmt::format_to(std::back_inserter(text), "Failed documents ({}):\n", counts.Failed);
  // Names and errors pass through EscapeControls because a control character in a file name or a
  // server's text would otherwise act on the terminal. A missing error is shown as empty text.
  for (const pipeline::DocumentRecord& document : documents) {
    if (document.Outcome != pipeline::DocumentOutcome::Failed) continue;
    // The summary is shown on a terminal only.
    if (document.RelPath.empty())  // a document a prune could not delete
      fmt::format_to(std::back_inserter(text), "   ❌ {} (delete): {}\n", EscapeControls(document.DocName),
                     EscapeControls(document.Error.value_or("")));
    else
      fmt::format_to(std::back_inserter(text), "   ❌ {} ({}): {}\n", EscapeControls(document.DocName),
                     EscapeControls(document.RelPath), EscapeControls(document.Error.value_or("")));
  }
  return text;
}

}  // namespace docferry::app
