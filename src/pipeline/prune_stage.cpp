/*
 * Works out which of the namespace's documents are missing from the tree, checks their number
 * against the limit, and deletes them after the uploads. The listing travels as a future from
 * StartPruneListing; ListPruneTargets joins it with the tree's names into PruneTargets, which the
 * later steps only read. CheckPruneLimit looks at the widest choice, AtMost, and has to run before
 * any upload, since its error says that nothing was changed. PruneAfterUploads chooses afresh with
 * the databases the server reported, keeps what AtMost also held, and adds each outcome to the
 * result.
 */
#include <fmt/format.h>

#include "pipeline/stages.h"
#include "scanner/scan.h"
#include "util/beside.h"
#include "util/cancel.h"

namespace docferry::pipeline {

// The lambda holds `config` by reference, so `config` must outlive the listing.
PruneListing StartPruneListing(const PipelineConfig& config) {
  return StartBeside<Result<std::vector<atelier::NamespaceDocument>>>(
      [&config] { return ListPrunableDocuments(config); });
}

Result<PruneTargets> ListPruneTargets(const PipelineConfig& config, const std::vector<scanner::FileItem>& files,
                                      PruneListing listing, ui::Printer& printer) {
  printer.progress().Phase("listing");
  PruneTargets targets;
  targets.Scope.Patterns = config.PrunePatterns;
  for (const scanner::FileItem& item : files) targets.TreeNames.insert(item.DocName);
  // A document that an excluded file names is not absent from the tree: it is left alone.
  if (!config.Exclude.empty() && config.Source() == SourceKind::Folder) {
    // A failed scan ends the prune, because an excluded file whose name stayed unknown would make
    // its document look absent and so deletable.
    scanner::ScanOptions options;
    options.Encoding = config.Encoding;
    options.Exclude = &config.Exclude;
    options.OnlyExcluded = true;
    auto excluded = scanner::ScanLocalDirectory(config.Directory, options);
    if (!excluded) {
      return Fail("cannot name the files -exclude leaves out, which -prune must spare; nothing was changed on the "
                  "server",
                  std::move(excluded.error()));
    }
    for (const scanner::FileItem& item : *excluded) targets.TreeNames.insert(item.DocName);
  }
  auto listed = listing.get();
  if (!listed) {
    return Fail(fmt::format("cannot list the documents of namespace {} for -prune; nothing was changed on the server",
                            config.Namespace),
                std::move(listed.error()));
  }
  targets.Listed = std::move(*listed);
  // TreeNames must be complete by now, or spared documents would count towards the limit.
  targets.AtMost = ChooseAtMost(targets.Scope, targets.TreeNames, targets.Listed);
  return targets;
}

Result<void> CheckPruneLimit(const PipelineConfig& config, const PruneTargets& targets, ui::Printer& printer) {
  const std::vector<std::string>& names = targets.AtMost.ToDelete;
  // The limit itself is allowed: with -prune-max 10, ten names pass and eleven are refused.
  if (static_cast<int64_t>(names.size()) <= config.PruneMax) return {};
  std::string text = fmt::format("❌ -prune would delete {} document(s), more than -prune-max {}:\n", names.size(),
                                 config.PruneMax);
  for (const std::string& name : names) fmt::format_to(std::back_inserter(text), "   • {}\n", name);
  printer.Err(printer.ForErrLines(text));
  return Fail(fmt::format("-prune would delete {} document(s), more than -prune-max {}; nothing was changed on the "
                          "server. Check -dir and -prune, or raise -prune-max if they are all meant to go",
                          names.size(), config.PruneMax));
}

void PruneAfterUploads(const PipelineConfig& config, const PruneTargets& targets,
                       const std::vector<std::string>& uploadedDatabases, PipelineResult& result,
                       ui::Printer& printer) {
  const PruneChoice& atMost = targets.AtMost;
  if (atMost.ToDelete.empty() && atMost.OtherDatabase.empty() && atMost.Library.empty() &&
      atMost.PercentLeftAlone.empty())
    return;
  // One failed upload holds back every deletion. Had a document been renamed and its new name
  // failed to upload, deleting the old one would leave the server with neither.
  if (!result.FailedUploads.empty()) {
    printer.Err(fmt::format("⚠️  Nothing deleted: {} upload(s) failed, and -prune deletes only after every upload "
                            "succeeded. Fix the failed uploads and run again.\n",
                            result.FailedUploads.size()));
    return;
  }
  if (CancelRequested()) return;

  // The namespace's own database, as the server reported it for this run's documents.
  std::vector<std::string> reported = uploadedDatabases;
  // An unchanged document has its database taken from the listing. The views point into
  // result.Documents, so they must not be read once the loop below appends records.
  std::set<std::string_view> unchanged;
  for (const DocumentRecord& record : result.Documents)
    if (record.Outcome == DocumentOutcome::Unchanged) unchanged.insert(record.DocName);
  for (const atelier::NamespaceDocument& document : targets.Listed)
    if (unchanged.contains(document.Name)) reported.push_back(document.Db);
  PruneChoice choice = ChoosePrunable(targets.Scope, targets.TreeNames, targets.Listed, OwnDatabase(reported));
  // Never more than the limit was checked against.
  std::set<std::string_view> checked(targets.AtMost.ToDelete.begin(), targets.AtMost.ToDelete.end());
  // If AtMost held A and B and the new choice is B and C, only B is deleted.
  std::erase_if(choice.ToDelete, [&](const std::string& name) { return !checked.contains(name); });
  printer.Err(printer.ForErrLines(PruneWarnings(choice)));
  if (choice.ToDelete.empty()) return;

  printer.Out(fmt::format("\n🗑️  Deleting {} document(s) that the tree no longer has...\n", choice.ToDelete.size()));
  printer.Flush();
  for (Deletion& deletion : DeleteDocuments(config, choice.ToDelete, printer)) {
    DocumentRecord record{"", deletion.Document, DocumentOutcome::Deleted, std::nullopt, deletion.Millis};
    if (deletion.Err) {
      record.Outcome = DocumentOutcome::Failed;
      // The message is copied here because the next statement moves the error away.
      record.Error = deletion.Err->message();
      result.FailedDeletions.insert_or_assign(deletion.Document, std::move(*deletion.Err));
    }
    result.Documents.push_back(std::move(record));
  }
  printer.Flush();
}

}  // namespace docferry::pipeline
