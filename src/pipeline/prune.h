// Pruning: deleting from the namespace the documents a tree no longer has, but only inside the
// scope the user names (-prune PATTERNS), only in the namespace's own database, and never more
// than -prune-max at once. A deploy and the watch loop both use these steps:
//   ParsePruneScope (once, with the options) -> ListPrunableDocuments -> ChoosePrunable before any
//   upload (to check the limit) and again after the uploads (with the database they reported)
//   -> DeleteDocuments.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "atelier/doc_names.h"
#include "atelier/own_database.h"
#include "patterns/prune_scope.h"
#include "pipeline/pipeline.h"
#include "ui/printer.h"
#include "util/error.h"

namespace docferry::pipeline {

// A prune's steps are written in terms of its scope (a set of name patterns) and of the
// namespace's own database.
using patterns::PruneScope;
using atelier::OwnDatabase;
using atelier::TreeDatabases;

// What a prune would do, decided from the namespace's listing.
struct PruneChoice {
  std::vector<std::string> ToDelete;  // in scope, not in the tree, in the own database; server's order
  // In scope and not in the tree, but stored in another database: left alone, with a warning.
  std::vector<atelier::NamespaceDocument> OtherDatabase;
  // In scope and not in the tree, but in a system library database: never deleted.
  std::vector<atelier::NamespaceDocument> Library;
  // Not in the tree, starting with `%`, and matched by a pattern that does not: left alone.
  std::vector<std::string> PercentLeftAlone;
  // Why nothing could be chosen, when the own database is not known or not one; empty otherwise.
  std::string NothingBecause;
  std::string OwnDb;  // the database deletions were limited to; empty when none was known
};

// The namespace's documents a prune may consider, in the server's order: its listing (GET
// docnames) without the kinds no source file becomes. Lookup tables, default settings, HL7
// schemas, Studio exports and web files in a namespace are not a tree's, even when -prune's
// patterns match them, so no prune ever sees them. Errors: those of the listing.
Result<std::vector<atelier::NamespaceDocument>> ListPrunableDocuments(const PipelineConfig& config);

// Chooses what to delete: listed documents that match the scope, are not generated, are not among
// `treeNames` (whatever the letter case), sit in `ownDb` and not in a system library database. With no `ownDb`, nothing is chosen and NothingBecause says why.
PruneChoice ChoosePrunable(const PruneScope& scope, const std::set<std::string, std::less<>>& treeNames,
                           const std::vector<atelier::NamespaceDocument>& listed,
                           const std::optional<std::string>& ownDb);

// The most a prune could delete, for the -prune-max check and for -plan, before the uploads
// have told the run its own database for sure: ChoosePrunable with the one database the
// listing gives for the tree's documents, or, when there is not one, every listed document in
// scope that the tree does not have (whatever its database).
PruneChoice ChooseAtMost(const PruneScope& scope, const std::set<std::string, std::less<>>& treeNames,
                         const std::vector<atelier::NamespaceDocument>& listed);

// The warnings of a choice, for standard error: one line per document left in another database,
// and the reason when nothing could be chosen. Empty when there is nothing to say.
std::string PruneWarnings(const PruneChoice& choice);

// The outcome of deleting one document.
struct Deletion {
  std::string Document;
  std::optional<Error> Err;  // empty: deleted (or already gone, which counts as deleted)
  int64_t Millis = 0;        // time of the request that carried it
};

// Deletes `names` with DELETE /v1/{ns}/docs in batches through the worker pool, then prints one
// line per document, in the order given: "   🗑️ Deleted [NAME]" or, for an item with a status
// other than "does not exist", a 423 or a failed request, "   ❌ Delete failed [NAME]: why".
std::vector<Deletion> DeleteDocuments(const PipelineConfig& config, const std::vector<std::string>& names,
                                      ui::Printer& printer);

}  // namespace docferry::pipeline
