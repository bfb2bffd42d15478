#include "pipeline/pull_stage.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <set>

#include "pipeline/prune.h"
#include "pipeline/server_copies.h"
#include "pipeline/stages.h"
#include "pull/file_writer.h"
#include "pull/pull_choice.h"
#include "pull/pull_document.h"
#include "util/cancel.h"
#include "util/whole_file.h"
#include "util/worker_pool.h"

namespace docferry::pipeline {
namespace {

using pull::PulledDocument;
using pull::PullKind;

struct BatchOutcome {
  std::vector<std::optional<PulledDocument>> documents;  // per name of the batch
  std::optional<Error> error;
  int64_t millis = 0;
};

BatchOutcome pullBatch(const PipelineConfig& config, const pull::PullContext& context,
                       const std::vector<std::string>& names) {
  std::map<std::string_view, size_t> position;
  for (size_t k = 0; k < names.size(); ++k) position.emplace(names[k], k);
  BatchOutcome outcome;
  outcome.documents.resize(names.size());
  auto started = std::chrono::steady_clock::now();
  // Each item is judged and written as soon as it is decoded, then dropped. An answer read a
  // second time hands out its items again: the first decision about each one stands.
  auto read = atelier::ReadDocumentsEach(
      *config.AtelierClient, config.Namespace, names,
      [&](atelier::ServerDocument&& item) {
        auto found = position.find(item.Name);
        if (found == position.end() || outcome.documents[found->second]) return;
        outcome.documents[found->second] = pull::PullOne(context, item);
      },
      [] {});
  outcome.millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!read) outcome.error = std::move(read.error());
  return outcome;
}

DocumentOutcome recordOutcome(PullKind kind, bool plan) {
  switch (kind) {
    case PullKind::Updated: return plan ? DocumentOutcome::Changed : DocumentOutcome::Pulled;
    case PullKind::New: return plan ? DocumentOutcome::New : DocumentOutcome::Pulled;
    case PullKind::Unchanged: return DocumentOutcome::Unchanged;
    case PullKind::Kept: return DocumentOutcome::Kept;
    case PullKind::NotWritten: return DocumentOutcome::Refused;
    case PullKind::NotRead: return DocumentOutcome::Failed;
  }
  return DocumentOutcome::Skipped;
}

struct Counts {
  size_t updated = 0, added = 0, unchanged = 0, kept = 0, notWritten = 0, notRead = 0;
};

std::string countsText(const Counts& counts, size_t leftAlone, bool plan) {
  std::string text = plan ? fmt::format("\n🧾 Pull plan: {} new, {} changed, {} unchanged, {} left alone", counts.added,
                                        counts.updated, counts.unchanged, leftAlone)
                          : fmt::format("\n📊 {} written ({} new), {} unchanged, {} left alone",
                                        counts.updated + counts.added, counts.added, counts.unchanged, leftAlone);
  if (counts.kept > 0) fmt::format_to(std::back_inserter(text), ", {} kept", counts.kept);
  if (counts.notWritten > 0) fmt::format_to(std::back_inserter(text), ", {} not written", counts.notWritten);
  if (counts.notRead > 0) fmt::format_to(std::back_inserter(text), ", {} not read", counts.notRead);
  return text + "\n";
}

}  // namespace

RunOutcome Pull(const PipelineConfig& config, ui::Printer& printer) {
  auto result = std::make_unique<PipelineResult>();
  auto failure = [&result](Error error) { return RunOutcome{std::move(result), std::move(error)}; };
  printer.Out(fmt::format("📁 Scanning local directory: {}\n", config.Directory));
  printer.Flush();
  auto files = GatherFromFolder(config, printer);
  if (!files) return failure(Error::Wrap("local directory scan failed", std::move(files.error())));
  result->ScannedFiles = std::move(*files);
  const std::vector<scanner::FileItem>& tree = result->ScannedFiles;

  if (Result<void> connected = ConnectToServer(config, *result, printer); !connected)
    return failure(std::move(connected.error()));
  printer.progress().Phase("listing");
  auto listed = atelier::ListDocNames(*config.AtelierClient, config.Namespace);
  if (!listed) {
    return failure(Error::Wrap(fmt::format("cannot list the documents of namespace {} for -pull; nothing was written",
                                           config.Namespace),
                               std::move(listed.error())));
  }
  std::set<std::string, std::less<>> treeNames;
  for (const scanner::FileItem& file : tree) treeNames.insert(file.DocName);
  const pull::PullChoice choice =
      pull::ChoosePullable(PruneScope{config.PullPatterns}, *listed, treeNames, config.Namespace);
  listed->clear();
  if (!choice.ownDbNote.empty()) printer.Err(printer.ForErr(fmt::format("ℹ️  Pull: {}.\n", choice.ownDbNote)));
  for (const atelier::NamespaceDocument& mapped : choice.otherDatabase) {
    printer.Err(printer.ForErr(fmt::format("⚠️  Not pulling {}: it is stored in database {}, not in the namespace's own "
                                           "database {}; it belongs to the namespace that owns that database. Pull "
                                           "it from there, or narrow -pull.\n",
                                           mapped.Name, mapped.Db.empty() ? "(unknown)" : mapped.Db,
                                           choice.ownDb.empty() ? "(none found)" : choice.ownDb)));
    result->Documents.push_back(DocumentRecord{"", mapped.Name, DocumentOutcome::Skipped,
                                               fmt::format("stored in database {}, not in the namespace's own", mapped.Db)});
  }

  pull::PullContext context = pull::MakePullContext(tree);
  context.root = config.Directory;
  context.encoding = config.Encoding;
  context.overwrite = config.PullOverwrite;
  context.planOnly = config.Plan;
  context.diff = config.Diff;
  context.diffColour = config.DiffColour;
  context.newFileMode = NewFileMode();  // umask is read once, before any worker writes
  context.caseClashes = pull::CaseClashes(choice.toRead, treeNames);
  context.shown = [&printer](std::string_view text) { return printer.ForOut(text); };
  if (!config.PullOverwrite) context.localWork = pull::FindLocalWork(config.Directory);

  const std::vector<std::string>& names = choice.toRead;
  printer.Out(fmt::format("\n📥 Reading {} document(s) of namespace '{}' that match -pull...\n", names.size(),
                          config.Namespace));
  printer.Flush();
  std::vector<std::vector<std::string>> batches;
  for (size_t i = 0; i < names.size(); i += BatchLimits{}.names)
    batches.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(i),
                         names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), i + BatchLimits{}.names)));
  ui::Progress& progress = printer.progress();
  progress.Phase(config.Plan ? "checking" : "pulling", static_cast<int64_t>(names.size()));
  std::atomic<bool> failed{false};
  std::function<BatchOutcome(size_t)> work = [&](size_t b) {
    BatchOutcome outcome = pullBatch(config, context, batches[b]);
    if (outcome.error) failed = true;
    progress.Advance(static_cast<int64_t>(batches[b].size()));
    return outcome;
  };
  // One failed read means the rest would most likely fail too: stop asking.
  std::function<bool()> stopping = [&] { return failed || CancelRequested(); };
  auto finished = RunBounded(batches.size(), PoolSize(config.Concurrency, batches.size()), work, stopping);
  if (!finished) return failure(std::move(finished.error()));

  std::vector<std::optional<PulledDocument>> pulled(names.size());
  std::vector<int64_t> millis(names.size(), 0);
  std::optional<Error> readFailure;
  for (Finished<BatchOutcome>& done : *finished) {
    if (done.value.error && !readFailure) readFailure = done.value.error;
    const size_t first = done.index * BatchLimits{}.names;
    for (size_t k = 0; k < done.value.documents.size(); ++k) {
      pulled[first + k] = std::move(done.value.documents[k]);
      millis[first + k] = done.value.millis;
    }
  }

  Counts counts;
  std::string lines, diffs, kept;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!pulled[i]) {
      const std::string why = readFailure ? "not read: " + readFailure->message()
                              : finished->size() < batches.size() ? std::string("not read: the run was stopped")
                                                                  : "the server's answer had no item for it";
      pulled[i] = PulledDocument{PullKind::NotRead, "", why, {}};
    }
    PulledDocument& document = *pulled[i];
    const std::string name = printer.ForOut(names[i]);
    const std::string path = printer.ForOut(document.path);
    DocumentRecord record{document.path, names[i], recordOutcome(document.kind, config.Plan), std::nullopt, millis[i]};
    switch (document.kind) {
      case PullKind::Updated:
      case PullKind::New:
        ++(document.kind == PullKind::New ? counts.added : counts.updated);
        diffs += document.diff;
        if (!config.Plan)
          fmt::format_to(std::back_inserter(lines), "   ✓ Pulled [{}] → {}\n", name, path);
        else if (document.kind == PullKind::New)
          fmt::format_to(std::back_inserter(lines), "   ➕ New [{}] → {}\n", name, path);
        else
          fmt::format_to(std::back_inserter(lines), "   ✏️  Changed [{}] → {}\n", name, path);
        break;
      case PullKind::Unchanged:
        ++counts.unchanged;
        if (config.Verbose) fmt::format_to(std::back_inserter(lines), "   ⏭️  Unchanged [{}] → {}\n", name, path);
        break;
      case PullKind::Kept:
        ++counts.kept;
        record.Error = document.why;
        fmt::format_to(std::back_inserter(kept), "   • {} [{}]\n", printer.ForErr(document.path),
                       printer.ForErr(names[i]));
        break;
      case PullKind::NotWritten:
        ++counts.notWritten;
        record.Error = document.why;
        fmt::format_to(std::back_inserter(lines), "   ❌ Not written [{}]: {}\n", name, printer.ForOut(document.why));
        break;
      case PullKind::NotRead:
        ++counts.notRead;
        record.Error = document.why;
        fmt::format_to(std::back_inserter(lines), "   ❌ Read failed [{}]: {}\n", name, printer.ForOut(document.why));
        break;
    }
    result->Documents.push_back(std::move(record));
  }
  if (!diffs.empty()) printer.Out(diffs);
  if (config.Plan && !lines.empty())
    printer.Out(fmt::format("\n📝 A pull would change folder {}:\n", printer.ForOut(config.Directory)));
  printer.Out(lines, counts.notWritten + counts.notRead > 0 ? ui::OutKind::Essential : ui::OutKind::Routine);
  printer.Out(countsText(counts, choice.otherDatabase.size(), config.Plan), ui::OutKind::Essential);
  if (!kept.empty() && !context.localWork.unknownWhy.empty()) {
    printer.Err(fmt::format("\n🔒 Local work is unknown, so the pull {} every file it would change: {}\n{}   Once git "
                            "can read the work tree, pull again; or add -pull-overwrite to write over those files.\n",
                            config.Plan ? "would leave" : "left", printer.ForErr(context.localWork.unknownWhy), kept));
  } else if (!kept.empty()) {
    printer.Err(fmt::format("\n🔒 {} {} hold local work that HEAD does not have (modified, staged or untracked), so "
                            "the pull {} them:\n{}   Commit or stash that work and pull again, or add -pull-overwrite "
                            "to write over it.\n",
                            counts.kept, counts.kept == 1 ? "file" : "files", config.Plan ? "would leave" : "left",
                            kept));
  }
  result->PullNotWritten = counts.kept + counts.notWritten;
  result->Planned = config.Plan;

  if (CancelRequested() && finished->size() < batches.size()) {
    printer.Err(fmt::format("\n✋ Cancelled by {}: {} document(s) not pulled. Run again to finish the pull.\n",
                            CancelSignal() == SIGTERM ? "SIGTERM" : "Ctrl-C", counts.notRead));
    result->Cancelled = true;
    return RunOutcome{std::move(result), std::nullopt};
  }
  if (readFailure) return failure(Error::Wrap("reading the server's copies failed", std::move(*readFailure)));
  if (counts.notRead > 0)
    return failure(Error(fmt::format("{} document(s) could not be read from the server", counts.notRead)));
  return RunOutcome{std::move(result), std::nullopt};
}

}  // namespace docferry::pipeline
