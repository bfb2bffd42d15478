/*
 * Decides which of a namespace's documents a prune may delete, words the reasons for those it
 * leaves, and carries the deletion out. The listing, already reduced to source documents, goes
 * through one of two choosers: ChooseAtMost needs only the listing and the tree, while
 * ChoosePrunable is told the namespace's own database. Both sort by the same predicates into a
 * PruneChoice, from which PruneWarnings makes its text. DeleteDocuments applies no such rule
 * itself: it deletes the names it is given, in parallel batches, and returns a result for each.
 */
#include "pipeline/prune.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "atelier/delete.h"
#include "scanner/naming.h"
#include "util/cancel.h"
#include "util/text_case.h"
#include "util/worker_pool.h"

namespace docferry::pipeline {
namespace {

// Names a DELETE .../docs carries at most: a prune over the limit is refused anyway, so one
// request holds a whole ordinary prune.
constexpr size_t kDeleteBatchNames = 200;

// The system library databases: what they hold belongs to the server, whatever matches.
bool isLibraryDatabase(std::string_view db) { return db == "IRISLIB" || db == "IRISSYS"; }

// The tree's names lower-cased: a server that treats names without regard to case holds a
// renamed Demo.app.cls under the same key as the Demo.App.cls listed before the rename.
std::set<std::string, std::less<>> foldedNames(const std::set<std::string, std::less<>>& treeNames) {
  std::set<std::string, std::less<>> folded;
  for (const std::string& name : treeNames) folded.insert(ToLowerText(name));
  return folded;
}

// In scope, not generated, and not the tree's, even by another letter case.
bool isCandidate(const PruneScope& scope, const std::set<std::string, std::less<>>& foldedTree,
                 const atelier::NamespaceDocument& document) {
  // The listed name is lower-cased by the same function as the tree's names; folding only one side
  // would make a document of the tree look deletable.
  return !document.Gen && patterns::InScope(scope, document.Name) && !foldedTree.contains(ToLowerText(document.Name));
}

// A % document that a pattern not starting with % would have matched, were it not a % document.
bool isPercentLeftAlone(const PruneScope& scope, const std::set<std::string, std::less<>>& foldedTree,
                        const atelier::NamespaceDocument& document) {
  // A document in scope is turned away here, and isCandidate demands one in scope, so no document
  // can be both warned about as a % name and chosen for deletion.
  if (document.Gen || !document.Name.starts_with('%') || patterns::InScope(scope, document.Name)) return false;
  if (foldedTree.contains(ToLowerText(document.Name))) return false;
  return std::any_of(scope.Patterns.begin(), scope.Patterns.end(),
                     [&](const std::string& pattern) { return patterns::MatchesPattern(pattern, document.Name); });
}

}  // namespace

Result<std::vector<atelier::NamespaceDocument>> ListPrunableDocuments(const PipelineConfig& config) {
  auto listed = atelier::ListDocNames(*config.AtelierClient, config.Namespace, !config.WebApps.empty());
  if (!listed) return listed;
  // Filtering here keeps names that are not source documents from both choosers, which do not test
  // for it themselves.
  std::erase_if(*listed, [](const atelier::NamespaceDocument& document) {
    return !scanner::IsSourceDocumentName(document.Name);
  });
  return listed;
}

// Without `ownDb` nothing is put in ToDelete: candidates outside the library databases are only
// counted, and the count goes into NothingBecause.
PruneChoice ChoosePrunable(const PruneScope& scope, const std::set<std::string, std::less<>>& treeNames,
                           const std::vector<atelier::NamespaceDocument>& listed,
                           const std::optional<std::string>& ownDb) {
  PruneChoice choice;
  choice.OwnDb = ownDb.value_or("");
  const std::set<std::string, std::less<>> foldedTree = foldedNames(treeNames);
  size_t candidates = 0;
  for (const atelier::NamespaceDocument& document : listed) {
    if (isPercentLeftAlone(scope, foldedTree, document)) choice.PercentLeftAlone.push_back(document.Name);
    if (!isCandidate(scope, foldedTree, document)) continue;
    // Tested before the comparison with the own database, so a library document is kept even if
    // `ownDb` names that library.
    if (isLibraryDatabase(document.Db)) {
      choice.Library.push_back(document);
      continue;
    }
    ++candidates;
    if (!ownDb) continue;
    // A document whose database was not reported does not equal a named one, so it lands in
    // OtherDatabase and is kept.
    if (document.Db == *ownDb)
      choice.ToDelete.push_back(document.Name);
    else
      choice.OtherDatabase.push_back(document);
  }
  if (!ownDb && candidates > 0) {
    choice.NothingBecause = fmt::format(
        "{} document(s) match -prune and are not in the tree, but none is deleted: the namespace's own database is "
        "not known, because the server reported no database, or more than one, for the documents this run uploaded "
        "or found unchanged",
        candidates);
  }
  return choice;
}

// Works out the own database from where the listing stores the tree's documents. When that gives
// no single answer, each candidate outside the library databases counts as deletable, so the
// result errs towards too many. That suits a limit check, but is not a list to delete from.
PruneChoice ChooseAtMost(const PruneScope& scope, const std::set<std::string, std::less<>>& treeNames,
                         const std::vector<atelier::NamespaceDocument>& listed) {
  if (std::optional<std::string> own = OwnDatabase(TreeDatabases(listed, treeNames)))
    return ChoosePrunable(scope, treeNames, listed, own);
  PruneChoice choice;
  const std::set<std::string, std::less<>> foldedTree = foldedNames(treeNames);
  for (const atelier::NamespaceDocument& document : listed) {
    if (isPercentLeftAlone(scope, foldedTree, document)) choice.PercentLeftAlone.push_back(document.Name);
    if (!isCandidate(scope, foldedTree, document)) continue;
    if (isLibraryDatabase(document.Db))
      choice.Library.push_back(document);
    else
      choice.ToDelete.push_back(document.Name);
  }
  return choice;
}

// Gives one line per document left alone, and an empty string when there is nothing to tell. OwnDb
// is read only for OtherDatabase entries, which ChoosePrunable adds only when the own database is
// known.
std::string PruneWarnings(const PruneChoice& choice) {
  std::string text;
  for (const std::string& name : choice.PercentLeftAlone) {
    // For %Demo.Utils.cls the package is %Demo, so the advice names the pattern '%Demo.*'.
    const std::string package = name.substr(0, name.find('.'));  // the whole name when it has no dot
    fmt::format_to(std::back_inserter(text),
                   "⚠️  Not deleting {}: a name starting with % is reached only by a -prune pattern that starts with % "
                   "too; add one such as '{}.*' if this tree owns it.\n",
                   name, package);
  }
  for (const atelier::NamespaceDocument& document : choice.Library) {
    fmt::format_to(std::back_inserter(text),
                   "⚠️  Not deleting {}: it is stored in the system library database {}, whose documents belong to the "
                   "server and are never deleted.\n",
                   document.Name, document.Db);
  }
  for (const atelier::NamespaceDocument& document : choice.OtherDatabase) {
    fmt::format_to(std::back_inserter(text),
                   "⚠️  Not deleting {}: it is stored in database {}, not in the namespace's own database {}; deleting "
                   "it would remove it from every namespace that maps it. Delete it on its own database if it must "
                   "go, or narrow -prune.\n",
                   document.Name, document.Db.empty() ? "(unknown)" : document.Db, choice.OwnDb);
  }
  if (!choice.NothingBecause.empty()) fmt::format_to(std::back_inserter(text), "⚠️  {}.\n", choice.NothingBecause);
  return text;
}

// Returns one Deletion per entry of `names`, in that order. A name counts as deleted only when the
// server's answer holds an item for it that says so; in every other case its Err stays set.
std::vector<Deletion> DeleteDocuments(const PipelineConfig& config, const std::vector<std::string>& names,
                                      ui::Printer& printer) {
  std::vector<std::vector<std::string>> batches;
  // 450 names make batches of 200, 200 and 50; the min stops the last one at the end of `names`.
  // No names make no batches.
  for (size_t i = 0; i < names.size(); i += kDeleteBatchNames)
    batches.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(i),
                         names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), i + kDeleteBatchNames)));

  struct BatchOutcome {
    Result<std::vector<atelier::DeletedItem>> Items;
    int64_t Millis = 0;
  };
  ui::Progress& progress = printer.progress();
  progress.Phase("deleting", static_cast<int64_t>(names.size()));
  std::function<BatchOutcome(size_t)> work = [&](size_t b) {
    auto started = std::chrono::steady_clock::now();
    BatchOutcome outcome{atelier::DeleteDocs(*config.AtelierClient, config.Namespace, batches[b])};
    outcome.Millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Advances by the whole batch even when the request failed: the progress counts names dealt
    // with, not documents deleted.
    progress.Advance(static_cast<int64_t>(batches[b].size()));
    return outcome;
  };
  auto finished = RunBounded(batches.size(), PoolSize(config.Concurrency, batches.size()), work,
                             std::function<bool()>(CancelRequested));

  // Every name starts as not attempted; each answered batch settles its own names.
  std::map<std::string, Deletion, std::less<>> byName;
  // A name given twice shares one entry here, and both of its places in the result are filled from
  // it.
  for (const std::string& name : names)
    byName.insert_or_assign(name, Deletion{name, Error("not attempted: the run was stopped"), 0});
  if (finished) {
    for (Finished<BatchOutcome>& done : *finished) {
      // First marks the whole batch as failed, then lets the answer's items clear the names they
      // cover, so a name the server passes over in silence is not taken for deleted. Millis is the
      // time of the whole request: 200 names deleted in 900 ms each record 900.
      for (const std::string& name : batches[done.Index]) {
        Deletion& deletion = byName.at(name);
        deletion.Millis = done.Value.Millis;
        deletion.Err = done.Value.Items ? Error("the server's answer has no item for it") : done.Value.Items.error();
      }
      if (!done.Value.Items) continue;
      for (const atelier::DeletedItem& item : *done.Value.Items) {
        // The lookup is exact, so an item under a name that was not asked for is ignored.
        auto found = byName.find(item.Name);
        if (found == byName.end()) continue;
        // A document that is already gone is as the prune wants it.
        if (item.Status.empty() || atelier::SaysDocumentMissing(item.Status))
          found->second.Err.reset();
        else
          found->second.Err = Error(item.Status);
      }
    }
  } else {
    // With no outcomes to read, every name takes the pool's error in place of "not attempted".
    for (auto& [name, deletion] : byName) deletion.Err = finished.error();
  }

  // Walks `names` and not the map, whose order is alphabetical. Failures are printed as essential
  // output, successes as ordinary progress.
  std::vector<Deletion> deletions;
  for (const std::string& name : names) {
    Deletion& deletion = byName.at(name);
    if (deletion.Err) {
      printer.Out(fmt::format("   ❌ Delete failed [{}]: {}\n", printer.ForOut(name), printer.ForOut(deletion.Err->message())),
                  ui::OutKind::Essential);
    } else {
      printer.Out(fmt::format("   🗑️  Deleted [{}]\n", printer.ForOut(name)));
    }
    // Copied, not moved, because a repeated name reads the same entry again.
    deletions.push_back(deletion);
  }
  return deletions;
}

}  // namespace docferry::pipeline
