#include <fmt/format.h>

#include <csignal>
#include <future>
#include <set>

#include "pipeline/prune.h"
#include "pipeline/pull_reads.h"
#include "pipeline/stages.h"
#include "pull/file_writer.h"
#include "pull/pull_choice.h"
#include "pull/pull_document.h"
#include "util/beside.h"
#include "util/cancel.h"
#include "util/whole_file.h"

namespace docferry::pipeline {
namespace {

using pull::PulledDocument;
using pull::PullKind;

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

using PullListing = std::future<Result<std::vector<atelier::NamespaceDocument>>>;

// The tree's documents that -pull's patterns take in: an up-to-date pull reads every one.
std::vector<std::string> namesInScope(const PipelineConfig& config,
                                      const std::set<std::string, std::less<>>& treeNames) {
  const PruneScope scope{config.PullPatterns};
  std::vector<std::string> names;
  for (const std::string& name : treeNames)
    if (patterns::InScope(scope, name)) names.push_back(name);
  return names;
}

// The namespace's documents in scope that sit in its own database; those stored in another are
// told on standard error and recorded as skipped.
Result<pull::PullChoice> choosePullable(const PipelineConfig& config, PullListing listing,
                                        const std::set<std::string, std::less<>>& treeNames, PipelineResult& result,
                                        ui::Printer& printer) {
  printer.progress().Phase("listing");
  auto listed = listing.get();
  if (!listed) {
    return std::unexpected(
        Error::Wrap(fmt::format("cannot list the documents of namespace {} for -pull; nothing was written",
                                config.Namespace),
                    std::move(listed.error())));
  }
  pull::PullChoice choice = pull::ChoosePullable(PruneScope{config.PullPatterns}, *listed, treeNames, config.Namespace);
  listed->clear();
  if (!choice.ownDbNote.empty()) printer.Err(printer.ForErr(fmt::format("ℹ️  Pull: {}.\n", choice.ownDbNote)));
  for (const atelier::NamespaceDocument& mapped : choice.otherDatabase) {
    printer.Err(printer.ForErr(fmt::format("⚠️  Not pulling {}: it is stored in database {}, not in the namespace's own "
                                           "database {}; it belongs to the namespace that owns that database. Pull "
                                           "it from there, or narrow -pull.\n",
                                           mapped.Name, mapped.Db.empty() ? "(unknown)" : mapped.Db,
                                           choice.ownDb.empty() ? "(none found)" : choice.ownDb)));
    result.Documents.push_back(DocumentRecord{"", mapped.Name, DocumentOutcome::Skipped,
                                              fmt::format("stored in database {}, not in the namespace's own", mapped.Db)});
  }
  return choice;
}

// What every written file needs to know: the folder, the options, and what it must not touch.
pull::PullContext makeContext(const PipelineConfig& config, const std::vector<scanner::FileItem>& tree,
                              const pull::PullChoice& choice, const std::set<std::string, std::less<>>& treeNames,
                              pull::LocalWork localWork, ui::Printer& printer) {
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
  context.localWork = std::move(localWork);
  return context;
}

// The lines a pull prints about its documents, gathered while they are recorded.
struct PullLines {
  Counts counts;
  std::string lines, diffs, kept;
};

// Records what became of each document read (or not) and words its line.
PullLines recordPulled(const PipelineConfig& config, const std::vector<std::string>& names, ReadCopies& copies,
                       PipelineResult& result, ui::Printer& printer) {
  PullLines told;
  Counts& counts = told.counts;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!copies.pulled[i]) {
      const std::string why = copies.failure ? "not read: " + copies.failure->message()
                              : copies.stopped ? std::string("not read: the run was stopped")
                                               : "the server's answer had no item for it";
      copies.pulled[i] = PulledDocument{PullKind::NotRead, "", why, {}};
    }
    PulledDocument& document = *copies.pulled[i];
    const std::string name = printer.ForOut(names[i]);
    const std::string path = printer.ForOut(document.path);
    DocumentRecord record{document.path, names[i], recordOutcome(document.kind, config.Plan), std::nullopt,
                          copies.millis[i]};
    switch (document.kind) {
      case PullKind::Updated:
      case PullKind::New:
        ++(document.kind == PullKind::New ? counts.added : counts.updated);
        told.diffs += document.diff;
        if (!config.Plan)
          fmt::format_to(std::back_inserter(told.lines), "   ✓ Pulled [{}] → {}\n", name, path);
        else if (document.kind == PullKind::New)
          fmt::format_to(std::back_inserter(told.lines), "   ➕ New [{}] → {}\n", name, path);
        else
          fmt::format_to(std::back_inserter(told.lines), "   ✏️  Changed [{}] → {}\n", name, path);
        break;
      case PullKind::Unchanged:
        ++counts.unchanged;
        if (config.Verbose) fmt::format_to(std::back_inserter(told.lines), "   ⏭️  Unchanged [{}] → {}\n", name, path);
        break;
      case PullKind::Kept:
        ++counts.kept;
        record.Error = document.why;
        fmt::format_to(std::back_inserter(told.kept), "   • {} [{}]\n", printer.ForErr(document.path),
                       printer.ForErr(names[i]));
        break;
      case PullKind::NotWritten:
        ++counts.notWritten;
        record.Error = document.why;
        fmt::format_to(std::back_inserter(told.lines), "   ❌ Not written [{}]: {}\n", name,
                       printer.ForOut(document.why));
        break;
      case PullKind::NotRead:
        ++counts.notRead;
        record.Error = document.why;
        fmt::format_to(std::back_inserter(told.lines), "   ❌ Read failed [{}]: {}\n", name,
                       printer.ForOut(document.why));
        break;
    }
    result.Documents.push_back(std::move(record));
  }
  return told;
}

// The diffs, the document lines, the counts, and why files holding local work were left alone.
void printPulled(const PipelineConfig& config, const PullLines& told, size_t leftAlone,
                 const pull::PullContext& context, ui::Printer& printer) {
  const Counts& counts = told.counts;
  // A plan's changes and the diffs asked for are what -q keeps: a CI job reads them.
  if (!told.diffs.empty()) printer.Out(told.diffs, ui::OutKind::Essential);
  if (config.Plan && !told.lines.empty())
    printer.Out(fmt::format("\n📝 A pull would change folder {}:\n", printer.ForOut(config.Directory)),
                ui::OutKind::Essential);
  const bool essential = config.Plan || counts.notWritten + counts.notRead > 0;
  printer.Out(told.lines, essential ? ui::OutKind::Essential : ui::OutKind::Routine);
  printer.Out(countsText(counts, leftAlone, config.Plan), ui::OutKind::Essential);
  if (!told.kept.empty() && !context.localWork.unknownWhy.empty()) {
    printer.Err(fmt::format("\n🔒 Local work is unknown, so the pull {} every file it would change: {}\n{}   Once git "
                            "can read the work tree, pull again; or add -pull-overwrite to write over those files.\n",
                            config.Plan ? "would leave" : "left", printer.ForErr(context.localWork.unknownWhy),
                            told.kept));
  } else if (!told.kept.empty()) {
    printer.Err(fmt::format("\n🔒 {} {} hold local work that HEAD does not have (modified, staged or untracked), so "
                            "the pull {} them:\n{}   Commit or stash that work and pull again, or add -pull-overwrite "
                            "to write over it.\n",
                            counts.kept, counts.kept == 1 ? "file" : "files", config.Plan ? "would leave" : "left",
                            told.kept));
  }
}

}  // namespace

RunOutcome Pull(const PipelineConfig& config, ui::Printer& printer) {
  auto result = std::make_unique<PipelineResult>();
  auto failure = [&result](RunStage stage, Error error) {
    return EndRunAt(stage, std::move(result), std::move(error));
  };
  printer.Out(fmt::format("📁 Scanning local directory: {}\n", config.Directory));
  printer.Flush();
  GatherNotes notes;
  auto files = GatherFromFolder(config, printer, &notes);
  if (!files) return failure(RunStage::Gather, Error::Wrap("local directory scan failed", std::move(files.error())));
  SayUnusedExcludes(config, notes, *files, printer);
  result->ScannedFiles = std::move(*files);
  const std::vector<scanner::FileItem>& tree = result->ScannedFiles;

  if (StageStep connected = ConnectToServer(config, *result, printer); !connected)
    return failure(RunStage::Connect, std::move(*connected.error().error));
  std::set<std::string, std::less<>> treeNames;
  for (const scanner::FileItem& file : tree) treeNames.insert(file.DocName);
  // The listing and the reads of the tree's own documents go out together; the local work is
  // found while they travel.
  PullListing listing = StartBeside<Result<std::vector<atelier::NamespaceDocument>>>(
      [&config] { return atelier::ListDocNames(*config.AtelierClient, config.Namespace, !config.WebApps.empty()); });
  PullReads reads(config, namesInScope(config, treeNames), printer.progress());
  pull::LocalWork localWork = config.PullOverwrite ? pull::LocalWork{} : pull::FindLocalWork(config.Directory);
  Result<pull::PullChoice> choice = choosePullable(config, std::move(listing), treeNames, *result, printer);
  if (!choice) return failure(RunStage::Pull, std::move(choice.error()));
  const pull::PullContext context = makeContext(config, tree, *choice, treeNames, std::move(localWork), printer);

  const std::vector<std::string>& names = choice->toRead;
  printer.Out(fmt::format("\n📥 Reading {} document(s) of namespace '{}' that match -pull...\n", names.size(),
                          config.Namespace));
  printer.Flush();
  printer.progress().Phase(config.Plan ? "checking" : "pulling", static_cast<int64_t>(names.size()));
  PullDecision decision{&names, {}, &context};
  for (size_t i = 0; i < names.size(); ++i) decision.position.emplace(names[i], i);
  Result<ReadCopies> copies = reads.Finish(decision);
  if (!copies) return failure(RunStage::Pull, std::move(copies.error()));
  const PullLines told = recordPulled(config, names, *copies, *result, printer);
  printPulled(config, told, choice->otherDatabase.size(), context, printer);
  result->PullNotWritten = told.counts.kept + told.counts.notWritten;

  if (CancelRequested() && copies->stopped) {
    printer.Err(fmt::format("\n✋ Cancelled by {}: {} document(s) not pulled. Run again to finish the pull.\n",
                            CancelSignal() == SIGTERM ? "SIGTERM" : "Ctrl-C", told.counts.notRead));
    return EndRunAt(RunStage::Pull, std::move(result), std::nullopt, RunEnding::Cancelled);
  }
  if (copies->failure)
    return failure(RunStage::Pull, Error::Wrap("reading the server's copies failed", std::move(*copies->failure)));
  if (told.counts.notRead > 0) {
    return failure(RunStage::Pull,
                   Error(fmt::format("{} document(s) could not be read from the server", told.counts.notRead)));
  }
  return EndRunAt(RunStage::Pull, std::move(result), std::nullopt,
                  config.Plan ? RunEnding::PlanShown : RunEnding::Finished);
}

}  // namespace docferry::pipeline
