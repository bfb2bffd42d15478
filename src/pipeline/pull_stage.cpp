/*
 * Brings the server's copies of the documents that match -pull into the local folder, or with
 * -plan shows what that would change. Pull scans the folder and connects, then lets the listing
 * and the reads of documents the tree already has travel together while it looks for local work.
 * The listing yields the choice of names, and choice, options and local work form the context by
 * which each copy is judged; no copy is judged before Finish hands that decision over. The results
 * come back in one slot per name, are recorded and counted in that order, and then decide how the
 * run ends.
 */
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

// Without a plan, both a new and an updated file become Pulled, so the record no longer tells them
// apart; only the counts do. A plan writes nothing and keeps the two distinct.
DocumentOutcome recordOutcome(PullKind kind, bool plan) {
  switch (kind) {
    case PullKind::Updated: return plan ? DocumentOutcome::Changed : DocumentOutcome::Pulled;
    case PullKind::New: return plan ? DocumentOutcome::New : DocumentOutcome::Pulled;
    case PullKind::Unchanged: return DocumentOutcome::Unchanged;
    case PullKind::Kept: return DocumentOutcome::Kept;
    case PullKind::NotWritten: return DocumentOutcome::Refused;
    case PullKind::NotRead: return DocumentOutcome::Failed;
  }
  // Reached only by a kind that has no case above.
  return DocumentOutcome::Skipped;
}

// recordPulled raises one of these for each name it handles. Documents left in another database
// are not among them; their number travels separately as `leftAlone`.
struct Counts {
  size_t Updated = 0, Added = 0, Unchanged = 0, Kept = 0, NotWritten = 0, NotRead = 0;
};

// With 3 updated and 2 added, a plan says "2 new, 3 changed" and a real pull says "5 written (2
// new)". The last three counts appear only when they are not zero.
std::string countsText(const Counts& counts, size_t leftAlone, bool plan) {
  std::string text = plan ? fmt::format("\n🧾 Pull plan: {} new, {} changed, {} unchanged, {} left alone", counts.Added,
                                        counts.Updated, counts.Unchanged, leftAlone)
                          : fmt::format("\n📊 {} written ({} new), {} unchanged, {} left alone",
                                        counts.Updated + counts.Added, counts.Added, counts.Unchanged, leftAlone);
  if (counts.Kept > 0) fmt::format_to(std::back_inserter(text), ", {} kept", counts.Kept);
  if (counts.NotWritten > 0) fmt::format_to(std::back_inserter(text), ", {} not written", counts.NotWritten);
  if (counts.NotRead > 0) fmt::format_to(std::back_inserter(text), ", {} not read", counts.NotRead);
  return text + "\n";
}

using PullListing = std::future<Result<std::vector<atelier::NamespaceDocument>>>;

// The tree's documents that -pull's patterns take in: an up-to-date pull reads every one.
std::vector<std::string> namesInScope(const PipelineConfig& config,
                                      const std::set<std::string, std::less<>>& treeNames) {
  // These must be the same patterns that choosePullable uses, or the reads sent ahead would fetch
  // the wrong documents. A name read ahead that the listing's choice does not contain does no
  // harm: its copy is dropped unjudged.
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
  // Waits for the listing. Nothing has been written when it fails, as the message promises,
  // because the reads already under way cannot judge a copy without a decision.
  auto listed = listing.get();
  if (!listed) {
    return std::unexpected(
        Error::Wrap(fmt::format("cannot list the documents of namespace {} for -pull; nothing was written",
                                config.Namespace),
                    std::move(listed.error())));
  }
  pull::PullChoice choice = pull::ChoosePullable(PruneScope{config.PullPatterns}, *listed, treeNames, config.Namespace);
  // The choice is made, so the entries are dropped; nothing below may read the listing.
  listed->clear();
  if (!choice.OwnDbNote.empty()) printer.Err(printer.ForErr(fmt::format("ℹ️  Pull: {}.\n", choice.OwnDbNote)));
  // A mapped document is not an error and the pull goes on. Its record goes into the result ahead
  // of those of the documents read.
  for (const atelier::NamespaceDocument& mapped : choice.OtherDatabase) {
    printer.Err(printer.ForErr(fmt::format("⚠️  Not pulling {}: it is stored in database {}, not in the namespace's own "
                                           "database {}; it belongs to the namespace that owns that database. Pull "
                                           "it from there, or narrow -pull.\n",
                                           mapped.Name, mapped.Db.empty() ? "(unknown)" : mapped.Db,
                                           choice.OwnDb.empty() ? "(none found)" : choice.OwnDb)));
    result.Documents.push_back(DocumentRecord{"", mapped.Name, DocumentOutcome::Skipped,
                                              fmt::format("stored in database {}, not in the namespace's own", mapped.Db)});
  }
  return choice;
}

// What every written file needs to know: the folder, the options, and what it must not touch.
pull::PullContext makeContext(const PipelineConfig& config, const std::vector<scanner::FileItem>& tree,
                              const pull::PullChoice& choice, const std::set<std::string, std::less<>>& treeNames,
                              pull::LocalWork localWork, ui::Printer& printer) {
  // Workers share this one context while they judge and write, so it is filled completely before
  // Finish lets them start.
  pull::PullContext context = pull::MakePullContext(tree);
  context.Root = config.Directory;
  context.Encoding = config.Encoding;
  context.Overwrite = config.PullOverwrite;
  context.PlanOnly = config.Plan;
  context.Diff = config.Diff;
  context.DiffColour = config.DiffColour;
  context.NewFileMode = NewFileMode();  // umask is read once, before any worker writes
  // Worked out here because it takes the whole list of names, while a worker is handed one copy at
  // a time.
  context.CaseClashes = pull::CaseClashes(choice.ToRead, treeNames);
  // Keeps a reference to the printer, which must therefore outlive the context.
  context.Shown = [&printer](std::string_view text) { return printer.ForOut(text); };
  context.LocalWork = std::move(localWork);
  return context;
}

// The lines a pull prints about its documents, gathered while they are recorded.
struct PullLines {
  // The texts stay apart because they are printed differently: diffs come first on standard
  // output, the document lines follow and may count as routine, and kept files go to standard
  // error.
  pipeline::Counts Counts;
  std::string Lines, Diffs, Kept;
};

// Records what became of each document read (or not) and words its line.
PullLines recordPulled(const PipelineConfig& config, const std::vector<std::string>& names, ReadCopies& copies,
                       PipelineResult& result, ui::Printer& printer) {
  // Walks the names by index, so records and lines follow the order of `names` whichever batch
  // came back first.
  PullLines told;
  Counts& counts = told.Counts;
  for (size_t i = 0; i < names.size(); ++i) {
    // An empty slot becomes a NotRead document, so the dereference below always has a value and
    // the name is still counted. A failure is looked at before Stopped because a failed batch also
    // leaves later ones unasked, and its message is the more useful reason.
    if (!copies.Pulled[i]) {
      const std::string why = copies.Failure ? "not read: " + copies.Failure->message()
                              : copies.Stopped ? std::string("not read: the run was stopped")
                                               : "the server's answer had no item for it";
      copies.Pulled[i] = PulledDocument{PullKind::NotRead, "", why, {}};
    }
    PulledDocument& document = *copies.Pulled[i];
    const std::string name = printer.ForOut(names[i]);
    const std::string path = printer.ForOut(document.Path);
    DocumentRecord record{document.Path, names[i], recordOutcome(document.Kind, config.Plan), std::nullopt,
                          copies.Millis[i]};
    switch (document.Kind) {
      case PullKind::Updated:
      case PullKind::New:
        ++(document.Kind == PullKind::New ? counts.Added : counts.Updated);
        told.Diffs += document.Diff;
        if (!config.Plan)
          fmt::format_to(std::back_inserter(told.Lines), "   ✓ Pulled [{}] → {}\n", name, path);
        else if (document.Kind == PullKind::New)
          fmt::format_to(std::back_inserter(told.Lines), "   ➕ New [{}] → {}\n", name, path);
        else
          fmt::format_to(std::back_inserter(told.Lines), "   ✏️  Changed [{}] → {}\n", name, path);
        break;
      case PullKind::Unchanged:
        ++counts.Unchanged;
        // Unchanged documents get a line only with verbose output, but they are counted either
        // way.
        if (config.Verbose) fmt::format_to(std::back_inserter(told.Lines), "   ⏭️  Unchanged [{}] → {}\n", name, path);
        break;
      case PullKind::Kept:
        ++counts.Kept;
        record.Error = document.Why;
        // Worded with ForErr rather than with the `name` and `path` prepared above, since this
        // list is printed on standard error.
        fmt::format_to(std::back_inserter(told.Kept), "   • {} [{}]\n", printer.ForErr(document.Path),
                       printer.ForErr(names[i]));
        break;
      case PullKind::NotWritten:
        ++counts.NotWritten;
        record.Error = document.Why;
        fmt::format_to(std::back_inserter(told.Lines), "   ❌ Not written [{}]: {}\n", name,
                       printer.ForOut(document.Why));
        break;
      case PullKind::NotRead:
        ++counts.NotRead;
        record.Error = document.Why;
        fmt::format_to(std::back_inserter(told.Lines), "   ❌ Read failed [{}]: {}\n", name,
                       printer.ForOut(document.Why));
        break;
    }
    // The record is moved only after the switch, which may still put the reason into its Error.
    result.Documents.push_back(std::move(record));
  }
  return told;
}

// The diffs, the document lines, the counts, and why files holding local work were left alone.
void printPulled(const PipelineConfig& config, const PullLines& told, size_t leftAlone,
                 const pull::PullContext& context, ui::Printer& printer) {
  const Counts& counts = told.Counts;
  // A plan's changes and the diffs asked for are what -q keeps: a CI job reads them.
  if (!told.Diffs.empty()) printer.Out(told.Diffs, ui::OutKind::Essential);
  if (config.Plan && !told.Lines.empty())
    printer.Out(fmt::format("\n📝 A pull would change folder {}:\n", printer.ForOut(config.Directory)),
                ui::OutKind::Essential);
  // The lines are printed in one piece, so a single document not written or not read makes the
  // whole block essential, its successful lines included. Kept files do not count here, as they
  // are reported on standard error below.
  const bool essential = config.Plan || counts.NotWritten + counts.NotRead > 0;
  printer.Out(told.Lines, essential ? ui::OutKind::Essential : ui::OutKind::Routine);
  printer.Out(countsText(counts, leftAlone, config.Plan), ui::OutKind::Essential);
  // Two cases need different advice. When local work could not be determined, committing would not
  // help, so the reason is shown; otherwise the files listed do hold such work.
  if (!told.Kept.empty() && !context.LocalWork.UnknownWhy.empty()) {
    printer.Err(fmt::format("\n🔒 Local work is unknown, so the pull {} every file it would change: {}\n{}   Once git "
                            "can read the work tree, pull again; or add -pull-overwrite to write over those files.\n",
                            config.Plan ? "would leave" : "left", printer.ForErr(context.LocalWork.UnknownWhy),
                            told.Kept));
  } else if (!told.Kept.empty()) {
    printer.Err(fmt::format("\n🔒 {} {} hold local work that HEAD does not have (modified, staged or untracked), so "
                            "the pull {} them:\n{}   Commit or stash that work and pull again, or add -pull-overwrite "
                            "to write over it.\n",
                            counts.Kept, counts.Kept == 1 ? "file" : "files", config.Plan ? "would leave" : "left",
                            told.Kept));
  }
}

}  // namespace

RunOutcome Pull(const PipelineConfig& config, ui::Printer& printer) {
  auto result = std::make_unique<PipelineResult>();
  // Moves `result` away, so each use must return at once and nothing may touch the result
  // afterwards.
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
  // Refers into the result that `result` points to, so the files must not be moved out or replaced
  // while the pull uses `tree`.
  const std::vector<scanner::FileItem>& tree = result->ScannedFiles;

  if (StageStep connected = ConnectToServer(config, *result, printer); !connected)
    return failure(RunStage::Connect, std::move(*connected.error().Error));
  std::set<std::string, std::less<>> treeNames;
  for (const scanner::FileItem& file : tree) treeNames.insert(file.DocName);
  // The listing and the reads of the tree's own documents go out together; the local work is
  // found while they travel.
  PullListing listing = StartBeside<Result<std::vector<atelier::NamespaceDocument>>>(
      [&config] { return atelier::ListDocNames(*config.AtelierClient, config.Namespace, !config.WebApps.empty()); });
  // These reads may bring copies before the choice exists, but judging them waits for Finish. If
  // the function returns before that, the destructor releases the waiting reads without a decision
  // and no file is written.
  PullReads reads(config, namesInScope(config, treeNames), printer.progress());
  // Has to be found before Finish, because files the pull had already written would look like
  // local changes. With -pull-overwrite it is left empty, as such work is not to be spared.
  pull::LocalWork localWork = config.PullOverwrite ? pull::LocalWork{} : pull::FindLocalWork(config.Directory);
  Result<pull::PullChoice> choice = choosePullable(config, std::move(listing), treeNames, *result, printer);
  if (!choice) return failure(RunStage::Pull, std::move(choice.error()));
  const pull::PullContext context = makeContext(config, tree, *choice, treeNames, std::move(localWork), printer);

  const std::vector<std::string>& names = choice->ToRead;
  printer.Out(fmt::format("\n📥 Reading {} document(s) of namespace '{}' that match -pull...\n", names.size(),
                          config.Namespace));
  printer.Flush();
  printer.progress().Phase(config.Plan ? "checking" : "pulling", static_cast<int64_t>(names.size()));
  // Holds pointers to `names` and `context`, and the keys of Position are views into `names`, so
  // neither may change or go away before Finish returns. For names A and B, Position maps A to 0
  // and B to 1, which are also their slots in the copies.
  PullDecision decision{&names, {}, &context};
  for (size_t i = 0; i < names.size(); ++i) decision.Position.emplace(names[i], i);
  Result<ReadCopies> copies = reads.Finish(decision);
  // A batch that failed is not reported here but in copies->Failure, so the documents that did
  // arrive are still recorded and printed before the run ends as failed.
  if (!copies) return failure(RunStage::Pull, std::move(copies.error()));
  const PullLines told = recordPulled(config, names, *copies, *result, printer);
  printPulled(config, told, choice->OtherDatabase.size(), context, printer);
  // Documents that could not be read are left out, since they make the run fail further down.
  result->PullNotWritten = told.Counts.Kept + told.Counts.NotWritten;

  // Both conditions are needed: a cancel that came after the last batch was asked left nothing
  // undone, and Stopped alone may come from a failed read. Tested before the failure, so that an
  // interrupted run ends as cancelled.
  if (CancelRequested() && copies->Stopped) {
    printer.Err(fmt::format("\n✋ Cancelled by {}: {} document(s) not pulled. Run again to finish the pull.\n",
                            CancelSignal() == SIGTERM ? "SIGTERM" : "Ctrl-C", told.Counts.NotRead));
    return EndRunAt(RunStage::Pull, std::move(result), std::nullopt, RunEnding::Cancelled);
  }
  if (copies->Failure)
    return failure(RunStage::Pull, Error::Wrap("reading the server's copies failed", std::move(*copies->Failure)));
  // No batch reported a failure, yet some names have no copy, for instance because the server's
  // answer had no item for them. That still fails the run.
  if (told.Counts.NotRead > 0) {
    return failure(RunStage::Pull,
                   Error(fmt::format("{} document(s) could not be read from the server", told.Counts.NotRead)));
  }
  // Files that were kept or not written do not turn this into a failure; the caller learns of them
  // through PullNotWritten.
  return EndRunAt(RunStage::Pull, std::move(result), std::nullopt,
                  config.Plan ? RunEnding::PlanShown : RunEnding::Finished);
}

}  // namespace docferry::pipeline
