// The apply stage: takes the plan of a deploy and carries it out: stops on drift under -drift
// stop (or names what it overwrites), holds the prune against -prune-max, shows the diffs with
// -diff, uploads through the worker pool, prints each outcome once all have finished, then
// deletes what the prune planned. Gives the outcomes in the run's records; the compile stage
// follows.
#include <fmt/format.h>

#include <chrono>
#include <csignal>

#include "pipeline/dead_server.h"
#include "pipeline/diff.h"
#include "pipeline/own_deploys.h"
#include "pipeline/stages.h"
#include "util/cancel.h"
#include "util/worker_pool.h"

namespace docferry::pipeline {
namespace {

struct UploadResult {
  std::optional<docferry::Error> Err;
  int64_t Millis = 0;
  std::string Db;  // the database the server stored the document in
};

UploadResult uploadOne(const PipelineConfig& config, const scanner::FileItem& item) {
  auto started = std::chrono::steady_clock::now();
  // The lines are read from the file's text as the request goes out: the text is not copied.
  auto uploaded = item.Form == kinds::ContentForm::Bytes
                      ? config.AtelierClient->UploadDocumentBytes(config.Namespace, item.DocName, item.RawBytes, true)
                      : config.AtelierClient->UploadDocumentLines(
                            config.Namespace, item.DocName, item.LineCount(),
                            [&item](size_t i) { return item.Line(i); }, true);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  UploadResult outcome{std::nullopt, took.count()};
  if (!uploaded) outcome.Err = std::move(uploaded.error());
  else outcome.Db = uploaded->Result.DB;
  return outcome;
}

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

RunEnd cancelled(PipelineResult& result, ui::Printer& printer) {
  size_t notAttempted = 0;
  for (const DocumentRecord& record : result.Documents) notAttempted += record.Outcome == DocumentOutcome::Skipped;
  printer.Err(fmt::format("\n✋ Cancelled by {}: {} document(s) not uploaded, nothing compiled. Run again to "
                          "finish the sync.\n",
                          CancelSignal() == SIGTERM ? "SIGTERM" : "Ctrl-C", notAttempted));
  return RunEnd::ByCancel();
}

// Uploads the files at `indices` through the pool and records each outcome; gives how many were
// attempted (a cancel or a silent server stops the rest).
Result<size_t> upload(const PipelineConfig& config, const std::vector<size_t>& indices, PipelineResult& result,
                      ServerGoneWatch& watch, std::vector<std::string>& uploadedDatabases,
                      ui::Printer& printer) {
  const std::vector<scanner::FileItem>& files = result.ScannedFiles;
  ui::Progress& progress = printer.progress();
  progress.Phase("uploading", static_cast<int64_t>(indices.size()));
  std::function<UploadResult(size_t)> work = [&](size_t k) {
    const scanner::FileItem& file = files[indices[k]];
    UploadResult outcome = uploadOne(config, file);
    watch.Record(outcome.Err);
    progress.Advance();
    if (outcome.Err) progress.Failed();
    return outcome;
  };
  std::function<bool()> stopping = [&] { return watch.Gone() || CancelRequested(); };
  auto outcomes = RunBounded(indices.size(), PoolSize(config.Concurrency, indices.size()), work, stopping);
  if (!outcomes) return std::unexpected(std::move(outcomes.error()));
  for (Finished<UploadResult>& outcome : *outcomes) {
    const std::string& docName = files[indices[outcome.Index]].DocName;
    DocumentRecord& record = result.Documents[indices[outcome.Index]];
    record.Millis = outcome.Value.Millis;
    if (outcome.Value.Err) {
      printer.Out(fmt::format("   ❌ Upload failed [{}]: {}\n", printer.ForOut(docName),
                              printer.ForOut(outcome.Value.Err->message())),
                  ui::OutKind::Essential);
      record.Outcome = DocumentOutcome::Failed;
      record.Error = outcome.Value.Err->message();
      result.FailedUploads.insert_or_assign(docName, std::move(*outcome.Value.Err));
    } else {
      printer.Out(fmt::format("   ✓ Uploaded [{}]\n", printer.ForOut(docName)));
      record.Outcome = DocumentOutcome::Uploaded;
      result.UploadedDocs.push_back(docName);
      uploadedDatabases.push_back(std::move(outcome.Value.Db));
    }
  }
  return outcomes->size();
}

constexpr const char* kDriftedWhy = "the server's copy matches no commit of the repository";

// Under -drift stop, any drifted document stops the deploy before it changes anything; under
// warn, each is named on standard error and overwritten.
StageStep holdDrift(const PipelineConfig& config, const Plan& plan, PipelineResult& result, ui::Printer& printer) {
  std::vector<size_t> drifted;
  for (size_t i = 0; i < plan.Documents.size(); ++i)
    if (plan.Documents[i].Action == PlannedAction::Drifted) drifted.push_back(i);
  if (drifted.empty()) return {};
  const std::vector<scanner::FileItem>& files = result.ScannedFiles;
  // What the history may lack, so that a copy it lacks looks drifted.
  std::string partialHistory = plan.ShallowHistory ? "   The repository is a shallow clone: a copy an older commit "
                                                     "held may look drifted (git fetch --unshallow).\n"
                                                   : "";
  if (!plan.NarrowHistory.empty()) {
    partialHistory +=
        fmt::format("   {} ({}).\n", printer.ForErr(plan.NarrowHistory), printer.ForErr(plan.FetchEveryBranch));
  }
  if (config.Drift == DriftPolicy::Warn) {
    std::string text;
    for (size_t i : drifted) {
      fmt::format_to(std::back_inserter(text), "⚠️  Drifted [{}]: {}; this deploy overwrites it.\n",
                     printer.ForErr(files[i].DocName), kDriftedWhy);
    }
    printer.Err(text + partialHistory);
    return {};
  }
  std::string text = fmt::format("❌ {} document(s) drifted: {}, and -drift stop changes nothing on the server:\n",
                                 drifted.size(), "their server copies match no commit of the repository");
  for (size_t i : drifted) {
    fmt::format_to(std::back_inserter(text), "   • {}\n", printer.ForErr(files[i].DocName));
    result.Documents[i].Outcome = DocumentOutcome::Drifted;
    result.Documents[i].Error = kDriftedWhy;
  }
  text += partialHistory;
  text += "   See what the server holds with -plan -diff; take the server's version into the repository with -pull; "
          "or overwrite it with -drift warn.\n";
  printer.Err(text);
  return std::unexpected(RunEnd{Error(fmt::format(
      "{} document(s) drifted on the server; -drift stop changed nothing (no upload, no delete, no compile)",
      drifted.size()))});
}

}  // namespace

StageStep ApplyPlan(const PipelineConfig& config, const Plan& plan, PipelineResult& result, ui::Printer& printer) {
  const std::vector<scanner::FileItem>& files = result.ScannedFiles;
  const bool incremental = plan.Compared;
  if (plan.Cancelled) {
    if (incremental) printer.Out(countsLine(result));
    return std::unexpected(cancelled(result, printer));
  }
  if (plan.ServerGone)
    return std::unexpected(
        RunEnd{ServerGoneError("reading the server's copies got no answer", *plan.ServerGone, files.size())});

  if (StageStep held = holdDrift(config, plan, result, printer); !held) return held;
  // What would go is held against -prune-max before anything changes.
  if (plan.Prune) {
    if (auto allowed = CheckPruneLimit(config, *plan.Prune, printer); !allowed)
      return std::unexpected(RunEnd{std::move(allowed.error())});
  }
  const std::vector<size_t> toUpload = plan.ToUpload();
  if (config.Diff && incremental) {
    if (auto shown = ShowDiffs(config, files, toUpload, plan.ToDelete(), printer); !shown)
      printer.Err(fmt::format("⚠️  {}; the deploy goes on without the diffs.\n", shown.error().message()));
  }

  if (!incremental || !toUpload.empty())
    printer.Out(fmt::format("\n📤 Uploading {} document(s) to namespace '{}'...\n", toUpload.size(),
                            config.Namespace));
  printer.Flush();
  ServerGoneWatch watch;
  std::vector<std::string> uploadedDatabases;
  std::optional<DeployMemory> memory =
      toUpload.empty() ? std::nullopt : DeployMemory::Open(config, result.ScannedFiles, toUpload);
  Result<size_t> attempted =
      upload(config, toUpload, result, watch, uploadedDatabases, printer);
  if (!attempted) return std::unexpected(RunEnd{std::move(attempted.error())});
  if (memory && !result.UploadedDocs.empty()) memory->Remember(config, result, printer);
  if (incremental) printer.Out(countsLine(result));
  if (CancelRequested()) return std::unexpected(cancelled(result, printer));
  if (watch.Gone()) {
    Error gone = ServerGoneError(fmt::format("{} uploads in a row got no answer", kNoAnswerLimit),
                                 *watch.LastFailure(), toUpload.size() - *attempted);
    return std::unexpected(RunEnd{std::move(gone)});
  }

  if (plan.Prune) PruneAfterUploads(config, *plan.Prune, uploadedDatabases, result, printer);
  if (CancelRequested()) return std::unexpected(cancelled(result, printer));

  if (!toUpload.empty() && result.UploadedDocs.empty())
    return std::unexpected(RunEnd{Error(fmt::format("all uploads failed ({} error(s))", result.FailedUploads.size()))});
  return {};
}

}  // namespace docferry::pipeline
