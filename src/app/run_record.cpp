/*
 * Reduces a run to one list of document records, counts that list by outcome, and derives a plan's
 * exit status from the counts. A run without a result yields an empty list and so zero counts.
 */
#include "app/run_record.h"

namespace docferry::app {

std::vector<pipeline::DocumentRecord> DocumentsOf(const pipeline::PipelineResult* result) {
  if (result == nullptr) return {};
  // An empty list is taken to mean that nothing was delivered, and the scanned files stand in for
  // it.
  if (!result->Documents.empty()) return result->Documents;
  std::vector<pipeline::DocumentRecord> documents;
  documents.reserve(result->ScannedFiles.size());
  // Only the path and the name are set; the outcome and the other fields keep their defaults.
  for (const scanner::FileItem& item : result->ScannedFiles) documents.push_back({item.RelPath, item.DocName});
  return documents;
}

OutcomeCounts CountOutcomes(const std::vector<pipeline::DocumentRecord>& documents) {
  OutcomeCounts counts;
  for (const pipeline::DocumentRecord& document : documents) {
    switch (document.Outcome) {
      case pipeline::DocumentOutcome::Uploaded: ++counts.Uploaded; break;
      case pipeline::DocumentOutcome::Unchanged: ++counts.Unchanged; break;
      case pipeline::DocumentOutcome::Failed: ++counts.Failed; break;
      case pipeline::DocumentOutcome::Skipped: ++counts.Skipped; break;
      case pipeline::DocumentOutcome::New: ++counts.Added; break;
      case pipeline::DocumentOutcome::Changed: ++counts.Changed; break;
      case pipeline::DocumentOutcome::Delete: ++counts.ToDelete; break;
      case pipeline::DocumentOutcome::Deleted: ++counts.Deleted; break;
      case pipeline::DocumentOutcome::Refused: ++counts.Refused; break;
      case pipeline::DocumentOutcome::Pulled: ++counts.Pulled; break;
      case pipeline::DocumentOutcome::Kept: ++counts.Kept; break;
      case pipeline::DocumentOutcome::Drifted: break;  // counted below, with those overwritten
    }
    // Drift is counted from the flag, apart from the outcome: an uploaded document with the flag
    // set adds one to Uploaded and one to Drifted.
    counts.Drifted += document.Drifted;
  }
  return counts;
}

bool PlanWouldChange(const RunRecord& record) {
  if (!record.plan()) return false;
  const OutcomeCounts counts = CountOutcomes(DocumentsOf(record.Result));
  // Failed, skipped and refused documents do not count as a change; a single drifted one is
  // enough.
  return counts.Added + counts.Changed + counts.ToDelete + counts.Drifted > 0;
}

int DetailedPlanStatus(const RunRecord& record, int status) {
  // plan() is false for a null Request, so it has to be tested before Request is dereferenced.
  if (status != 0 || !record.plan() || !record.Request->DetailedExitcode) return status;
  return PlanWouldChange(record) ? 2 : 0;
}

std::string_view OutcomeName(pipeline::DocumentOutcome outcome) {
  switch (outcome) {
    case pipeline::DocumentOutcome::Uploaded: return "uploaded";
    case pipeline::DocumentOutcome::Unchanged: return "unchanged";
    case pipeline::DocumentOutcome::Failed: return "failed";
    case pipeline::DocumentOutcome::Skipped: return "skipped";
    case pipeline::DocumentOutcome::New: return "new";
    case pipeline::DocumentOutcome::Changed: return "changed";
    case pipeline::DocumentOutcome::Delete: return "delete";
    case pipeline::DocumentOutcome::Deleted: return "deleted";
    case pipeline::DocumentOutcome::Refused: return "refused";
    case pipeline::DocumentOutcome::Pulled: return "pulled";
    case pipeline::DocumentOutcome::Kept: return "kept";
    case pipeline::DocumentOutcome::Drifted: return "drifted";
  }
  // Reached only by a value outside the enumerators above.
  return "skipped";
}

}  // namespace docferry::app
