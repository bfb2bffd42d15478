/*
 * Delivers the pending part of the tree and turns what comes back into a verdict, a short summary
 * and the set of paths still to send. RunCycle checks the whole tree, narrows it to the pending
 * files, asks the server for its info and then passes one PipelineResult through the pipeline and
 * on to JudgeDelivery. That result has one owner at a time: RunCycle, then PlanAndApply, then the
 * outcome. JudgeDelivery refills the pending set from the records, so the set has to be empty when
 * it starts.
 */
#include "watch/watch_cycle.h"

#include <fmt/format.h>

#include "net/url.h"
#include "pipeline/preflight.h"
#include "pipeline/stages.h"
#include "pipeline/unit_tests.h"

namespace docferry::watch {

// Adds to Uploads and Pending instead of setting them, so the caller passes an outcome with a zero
// count and an empty set. The first match decides, in this order: cancelled, blocked, failed,
// delivered.
void JudgeDelivery(pipeline::RunEnding ending, const std::optional<Error>& error, CycleOutcome& outcome) {
  const pipeline::PipelineResult& result = *outcome.Result;
  size_t failed = 0;
  for (const pipeline::DocumentRecord& record : result.Documents) {
    if (record.Outcome == pipeline::DocumentOutcome::Uploaded) ++outcome.Uploads;
    // A deletion's record names no file: there is nothing of the tree to deliver again.
    if (record.RelPath.empty()) continue;
    // A skipped document stays pending like a failed one and counts with it: one upload, one
    // failure and one skip give "1 uploaded, 2 failed".
    if (record.Outcome == pipeline::DocumentOutcome::Failed || record.Outcome == pipeline::DocumentOutcome::Skipped) {
      outcome.Pending.insert(record.RelPath);
      ++failed;
    }
  }
  // Comes after the loop, so failed and skipped documents are already pending, and before the
  // error tests, so an error returned along with a cancel does not make the cycle Failed.
  if (ending == pipeline::RunEnding::Cancelled) {
    outcome.Verdict = CycleVerdict::Cancelled;
    outcome.Summary = "cancelled";
    return;
  }
  // Nothing attempted and an error: the checks before upload stopped it (the first sync), or
  // the pool could not start. Only the checks mean "wait for the files to change".
  if (error && failed == result.Documents.size() && result.FailedUploads.empty() && !result.Compile.Requested &&
      error->source() == ErrorSource::LocalFiles && error->kind() == ErrorKind::Refused) {
    // Also reached when there are no records, since zero failed equals zero documents. The watch
    // loop arms its timed retry only for Failed, so a blocked cycle waits for a change.
    outcome.Verdict = CycleVerdict::Blocked;
    outcome.Summary = "checks found a problem";
    return;
  }
  // A failure that lists compile errors is not a failed request: it falls through to Delivered
  // with "compile errors" in the summary, and nothing is sent again for it.
  const bool compileRequestFailed = result.Compile.Requested && result.Compile.Failure && result.Compile.Errors.empty();
  if (compileRequestFailed) {
    // Uploaded but not compiled: next time they compare unchanged and are compiled.
    for (const pipeline::DocumentRecord& record : result.Documents)
      if (record.Outcome == pipeline::DocumentOutcome::Uploaded) outcome.Pending.insert(record.RelPath);
  }
  // A test run's failure is the tests' verdict, printed with them: the documents were delivered.
  if (failed > 0 || compileRequestFailed || (error && !result.Compile.Requested && !result.Tests.Outcome)) {
    outcome.Verdict = CycleVerdict::Failed;
    outcome.Summary = failed > 0 ? fmt::format("{} uploaded, {} failed", outcome.Uploads, failed)
                                 : fmt::format("{} uploaded, compile request failed", outcome.Uploads);
    return;
  }
  outcome.Verdict = CycleVerdict::Delivered;
  std::string compiled = !result.Compile.Requested ? "nothing to compile"
                         : result.Compile.Ok       ? "compiled"
                                                   : "compile errors";
  outcome.Summary = fmt::format("{} uploaded, {}", outcome.Uploads, compiled);
  if (result.Tests.Outcome) outcome.Summary += result.Tests.Outcome->Failure ? ", tests failed" : ", tests passed";
}

void MarkAllFailed(pipeline::PipelineResult& result, const std::string& why) {
  for (pipeline::DocumentRecord& record : result.Documents) {
    record.Outcome = pipeline::DocumentOutcome::Failed;
    record.Error = why;
  }
}

CycleOutcome RunCycle(const pipeline::PipelineConfig& config, const SourceTree& tree,
                      const std::set<std::string>& pending, ui::Printer& printer) {
  CycleOutcome outcome;
  outcome.Pending = pending;

  // Takes every file of the tree, so a problem in a file that is not pending blocks the cycle as
  // well. Pending still holds the caller's full set at the return below.
  pipeline::PreflightReport checks =
      pipeline::CheckBeforeUpload(tree.files(), config.Encoding, false, config.AllowOutsideLinks);
  if (checks.Problems > 0) {
    printer.Err(printer.ForErrLines(checks.Text));
    printer.Err(
        fmt::format("⚠️  Nothing sent to the server: fix the {} problem(s) above and save; the watch goes on.\n",
                    checks.Problems));
    outcome.Verdict = CycleVerdict::Blocked;
    outcome.Summary = "checks found a problem";
    return outcome;
  }

  auto result = std::make_unique<pipeline::PipelineResult>();
  std::vector<scanner::FileItem> changed;
  for (const scanner::FileItem& item : tree.files()) {
    // A pending path that the tree no longer holds matches no file here and so drops out of the
    // cycle.
    if (!pending.contains(item.RelPath)) continue;
    changed.push_back(item);
    result->Documents.push_back(pipeline::DocumentRecord{item.RelPath, item.DocName});
  }
  result->ScannedFiles = std::move(changed);
  outcome.Pending.clear();
  for (const scanner::FileItem& item : result->ScannedFiles) outcome.Pending.insert(item.RelPath);
  if (result->ScannedFiles.empty()) {
    // Verdict keeps its default, Delivered, and Result stays null.
    outcome.Summary = "nothing to upload";
    return outcome;
  }

  printer.progress().Phase("connecting");
  auto info = config.AtelierClient->ServerInfo();
  if (!info) {
    printer.Err(
        fmt::format("❌ Cannot reach the server at {}: {}\n   {} document(s) pending: retried with the next "
                    "change or in 5 s.\n",
                    printer.ForErr(net::Redacted(config.AtelierClient->BaseURL)),
                    printer.ForErr(info.error().message()), outcome.Pending.size()));
    outcome.Verdict = CycleVerdict::Failed;
    outcome.Summary = "server unreachable";
    // Has to run before the move below, which leaves `result` null.
    MarkAllFailed(*result, info.error().message());
    outcome.Result = std::move(result);
    return outcome;
  }
  // From here only JudgeDelivery decides what is pending; a path left in the set would be sent
  // again even after a successful upload.
  outcome.Pending.clear();
  // The tests run the whole tree's test classes, whichever files this cycle changed.
  (void)pipeline::ChooseTestClasses(config, tree.files(), *result);  // a failure is recorded for the test stage
  pipeline::RunOutcome delivered = pipeline::PlanAndApply(config, std::move(result), printer);
  // JudgeDelivery dereferences outcome.Result, so the result is moved in before the call.
  outcome.Result = std::move(delivered.Result);
  JudgeDelivery(delivered.Ending, delivered.Error, outcome);
  if (outcome.Verdict == CycleVerdict::Failed) {
    printer.Err(fmt::format("❌ {}; {} document(s) pending: retried with the next change or in 5 s.\n",
                            printer.ForErr(delivered.Error ? delivered.Error->message() : outcome.Summary),
                            outcome.Pending.size()));
  }
  return outcome;
}

}  // namespace docferry::watch
