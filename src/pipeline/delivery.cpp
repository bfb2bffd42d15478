// The delivery stage: check the server, decide what to upload (every document, or with
// -skip-unchanged only those that differ from the server's copies), upload through a bounded
// pool of workers, print each outcome once all have finished, then compile what needs it.
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <set>

#include "pipeline/compile.h"
#include "pipeline/dead_server.h"
#include "pipeline/diff.h"
#include "pipeline/plan.h"
#include "pipeline/prune_stage.h"
#include "pipeline/server_copies.h"
#include "pipeline/stages.h"
#include "pipeline/worker_pool.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

// What one worker hands back. An empty `err` means success, and `db` is filled only then.
struct uploadResult {
  std::optional<Error> err;
  int64_t millis = 0;
  std::string db;  // the database the server stored the document in
};

// Runs on a worker thread. The line callback refers to `item`, so the file list has to stay
// unchanged until the pool has finished.
uploadResult uploadOne(const PipelineConfig& config, const scanner::FileItem& item) {
  auto started = std::chrono::steady_clock::now();
  // The lines are read from the file's text as the request goes out: the text is not copied.
  auto uploaded = config.AtelierClient->UploadDocumentLines(
      config.Namespace, item.DocName, item.LineCount(), [&item](size_t i) { return item.Line(i); }, true);
  // Measured before the result is examined, so failed uploads carry their time as well.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  uploadResult outcome{std::nullopt, took.count()};
  if (!uploaded) outcome.err = std::move(uploaded.error());
  else outcome.db = uploaded->Result.DB;
  return outcome;
}

// Incremental runs compile with "b" as well, so that classes depending on a changed class are
// compiled too, although they were not uploaded.
std::string withDependents(const std::string& flags) {
  // For example, "cuk" becomes "cukb", while flags that already hold a 'b' are returned as they
  // are.
  return flags.find('b') == std::string::npos ? flags + "b" : flags;
}

// Counts from the records, so it is right only once the outcomes have been written into them. With
// 3 uploaded, 1 failed and 2 skipped it ends in "3 uploaded, 0 unchanged, 1 failed, 2 not
// attempted"; the last part is left out at zero.
std::string countsLine(const PipelineResult& result) {
  size_t uploaded = 0, unchanged = 0, failed = 0, skipped = 0;
  for (const DocumentRecord& record : result.Documents) {
    switch (record.Outcome) {
      case DocumentOutcome::Uploaded: ++uploaded; break;
      case DocumentOutcome::Unchanged: ++unchanged; break;
      case DocumentOutcome::Failed: ++failed; break;
      case DocumentOutcome::Skipped: ++skipped; break;
      case DocumentOutcome::Refused: ++failed; break;  // never here: refusals stop the run earlier
      default: break;  // a plan's outcomes, and a prune's (told by its own lines)
    }
  }
  std::string line = fmt::format("\n📊 {} uploaded, {} unchanged, {} failed", uploaded, unchanged, failed);
  if (skipped > 0) line += fmt::format(", {} not attempted", skipped);
  return line + "\n";
}

// Ends a cancelled run without an error: the caller learns of it from `Cancelled` in the result.
// The number shown is the records still marked skipped, so outcomes of finished uploads have to be
// recorded before this is called.
RunOutcome cancelled(std::unique_ptr<PipelineResult> result, ui::Printer& printer) {
  size_t notAttempted = 0;
  for (const DocumentRecord& record : result->Documents) notAttempted += record.Outcome == DocumentOutcome::Skipped;
  printer.Err(fmt::format("\n✋ Cancelled by {}: {} document(s) not uploaded, nothing compiled. Run again to "
                          "finish the sync.\n",
                          CancelSignal() == SIGTERM ? "SIGTERM" : "Ctrl-C", notAttempted));
  result->Cancelled = true;
  return RunOutcome{std::move(result), std::nullopt};
}

}  // namespace

RunOutcome Deliver(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer) {
  // Whatever stops the run before the uploads leaves every listed document "skipped".
  if (Result<void> connected = ConnectToServer(config, *result, printer); !connected)
    return RunOutcome{std::move(result), std::move(connected.error())};
  return DeliverToServer(config, std::move(result), printer);
}

// The order of steps matters: whatever can refuse the run (comparison, prune list, prune limit)
// comes before the first upload, deletions follow the uploads, and compiling comes last.
// `ScannedFiles` and `Documents` are parallel, so one index names a file and its record.
RunOutcome DeliverToServer(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer) {
  // Refers into the object that `result` owns. Moving the pointer into a RunOutcome leaves that
  // object where it is.
  const std::vector<scanner::FileItem>& files = result->ScannedFiles;
  if (config.Plan) return MakePlan(config, std::move(result), printer);

  // `ToUpload` holds indices into `files`, not copies. Without -skip-unchanged three files give 0,
  // 1, 2.
  UploadPlan plan;
  if (config.SkipUnchanged) plan = SortOutUnchanged(config, *result, printer);
  else for (size_t i = 0; i < files.size(); ++i) plan.ToUpload.push_back(i);
  // Follows what the plan reports rather than the flag. It decides whether the counts line and the
  // diffs are shown and whether dependents are compiled.
  const bool incremental = plan.Compared;
  if (plan.Cancelled) {
    if (incremental) printer.Out(countsLine(*result));
    return cancelled(std::move(result), printer);
  }
  if (plan.ServerGone) {
    Error gone = ServerGoneError("reading the server's copies got no answer", *plan.ServerGone, files.size());
    return RunOutcome{std::move(result), std::move(gone)};
  }

  // With -prune, what would go is known, and held against -prune-max, before anything changes.
  std::optional<PruneTargets> prune;
  // Both the listing and the limit check return here on failure, while the server's documents are
  // still untouched. The targets are kept for the deletion after the uploads.
  if (!config.PrunePatterns.empty()) {
    auto targets = ListPruneTargets(config, *result, printer);
    if (!targets) return RunOutcome{std::move(result), std::move(targets.error())};
    if (auto allowed = CheckPruneLimit(config, *targets, printer); !allowed)
      return RunOutcome{std::move(result), std::move(allowed.error())};
    prune = std::move(*targets);
  }
  // Diffs are shown before the uploads because afterwards the server's old text would be
  // overwritten. A failure here is only a warning.
  if (config.Diff && incremental) {
    const std::vector<std::string> none;
    if (auto shown = ShowDiffs(config, files, plan.ToUpload, prune ? prune->AtMost.ToDelete : none, printer); !shown)
      printer.Err(fmt::format("⚠️  {}; the deploy goes on without the diffs.\n", shown.error().message()));
  }

  if (!incremental || !plan.ToUpload.empty())
    printer.Out(fmt::format("\n📤 Uploading {} document(s) to namespace '{}'...\n", plan.ToUpload.size(),
                            config.Namespace));
  // Brings the heading out now, since the outcome lines are printed only after the whole pool has
  // finished.
  printer.Flush();
  ui::Progress& progress = printer.progress();
  progress.Phase("uploading", static_cast<int64_t>(plan.ToUpload.size()));
  ServerGoneWatch watch;
  // Runs on several workers at once, so it leaves the result and the printed lines to the loop
  // below. Successes are recorded in the watch too, because an answer has to break the row of
  // failures.
  std::function<uploadResult(size_t)> work = [&](size_t k) {
    uploadResult outcome = uploadOne(config, files[plan.ToUpload[k]]);
    watch.Record(outcome.err);
    progress.Advance();
    if (outcome.err) progress.Failed();
    return outcome;
  };
  // Asked by the pool to decide whether to go on. Uploads not started by then have no entry in
  // `outcomes`, and their records stay skipped.
  std::function<bool()> stopping = [&] { return watch.Gone() || CancelRequested(); };
  auto outcomes =
      RunBounded(plan.ToUpload.size(), PoolSize(config.Concurrency, plan.ToUpload.size()), work, stopping);
  if (!outcomes) return RunOutcome{std::move(result), std::move(outcomes.error())};
  std::vector<std::string> uploadedDatabases;
  // `outcome.index` is a position in `ToUpload`, not in `files`. With `ToUpload` holding 2, 5, 7,
  // index 1 means file 5 and record 5.
  for (Finished<uploadResult>& outcome : *outcomes) {
    const std::string& docName = files[plan.ToUpload[outcome.index]].DocName;
    DocumentRecord& record = result->Documents[plan.ToUpload[outcome.index]];
    record.Millis = outcome.value.millis;
    if (outcome.value.err) {
      printer.Out(fmt::format("   ❌ Upload failed [{}]: {}\n", printer.ForOut(docName),
                              printer.ForOut(outcome.value.err->message())),
                  ui::OutKind::Essential);
      record.Outcome = DocumentOutcome::Failed;
      record.Error = outcome.value.err->message();
      // Moves the error away, so the message has to be printed and copied into the record first.
      result->FailedUploads.insert_or_assign(docName, std::move(*outcome.value.err));
    } else {
      printer.Out(fmt::format("   ✓ Uploaded [{}]\n", printer.ForOut(docName)));
      record.Outcome = DocumentOutcome::Uploaded;
      result->UploadedDocs.push_back(docName);
      // Collected beside the uploaded names, for the prune to know which databases the server
      // stored documents in.
      uploadedDatabases.push_back(std::move(outcome.value.db));
    }
  }
  if (incremental) printer.Out(countsLine(*result));
  // Looked at before the watch, so a run that was both cancelled and cut off ends as cancelled,
  // without an error.
  if (CancelRequested()) return cancelled(std::move(result), printer);
  // Only finished uploads are in `outcomes`: with 20 planned and 8 finished, 12 were not
  // attempted. `LastFailure` is dereferenced only after `Gone` said true.
  if (watch.Gone()) {
    const size_t notAttempted = plan.ToUpload.size() - outcomes->size();
    Error gone = ServerGoneError(fmt::format("{} uploads in a row got no answer", kNoAnswerLimit),
                                 *watch.LastFailure(), notAttempted);
    return RunOutcome{std::move(result), std::move(gone)};
  }

  if (prune) PruneAfterUploads(config, *prune, uploadedDatabases, *result, printer);
  // Asked again because a cancel may arrive during the prune, and nothing may be compiled after
  // one.
  if (CancelRequested()) return cancelled(std::move(result), printer);

  // An empty upload list is no failure: an incremental run may have nothing to send. If at least
  // one upload succeeded the run goes on, and the failed ones stay in `FailedUploads`.
  if (!plan.ToUpload.empty() && result->UploadedDocs.empty()) {
    Error error(fmt::format("all uploads failed ({} error(s))", result->FailedUploads.size()));
    return RunOutcome{std::move(result), std::move(error)};
  }
  if (!config.Compile) return RunOutcome{std::move(result), std::nullopt};

  // Failed uploads are not compiled. Uploaded A and B with `AlsoCompile` B and C gives A, B, C.
  std::vector<std::string> toCompile = result->UploadedDocs;
  // The views point into `UploadedDocs`, not into `toCompile`, whose strings may move as it grows.
  std::set<std::string_view> named(result->UploadedDocs.begin(), result->UploadedDocs.end());
  for (const std::string& name : plan.AlsoCompile)
    if (!named.contains(name)) toCompile.push_back(name);
  if (toCompile.empty()) {
    printer.Out("\n✅ Nothing to compile: no document changed, and the server has compiled every one.\n");
    return RunOutcome{std::move(result), std::nullopt};
  }
  CompileState state;
  CompileRecord& record = result->Compile;
  // Set only here, so a run that ended earlier does not count as having asked for a compile.
  record.Requested = true;
  record.Flags = incremental ? withDependents(config.CompileFlags) : config.CompileFlags;
  auto started = std::chrono::steady_clock::now();
  CompileOutcome compiled = CompileAndReport(config, toCompile, record.Flags, state, printer);
  record.Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  record.Errors = std::move(compiled.Errors);
  // Has to be worked out before the return below moves `Failure` away.
  record.Ok = !compiled.Failure && !compiled.Cancelled;
  result->CompileConsole = std::move(compiled.Console);
  // As with a cancelled upload, the flag is set and no error is returned.
  if (compiled.Cancelled) {
    result->Cancelled = true;
    return RunOutcome{std::move(result), std::nullopt};
  }
  // Copied, not moved, because the same failure is also returned as the run's error.
  if (compiled.Failure) result->CompileError = compiled.Failure;
  return RunOutcome{std::move(result), std::move(compiled.Failure)};
}

}  // namespace docferry::pipeline
