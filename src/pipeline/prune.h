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
#include "pipeline/pipeline.h"
#include "ui/printer.h"
#include "util/error.h"

namespace docferry::pipeline {

// The documents of the namespace that a tree owns: whole-name patterns, `*` any run of
// characters, `?` exactly one, case-sensitive.
struct PruneScope {
  std::vector<std::string> Patterns;
  bool empty() const { return Patterns.empty(); }
};

// Reads -prune's comma-separated list. Refuses an empty list or pattern, a pattern of
// wildcards alone (it would own everything) and one starting with `%` but not with `%` and a
// letter (all system documents; `%IPM.*` names a package a tree may own); the error's message
// is the whole option-error text, naming `flag` (-pull reads its list alike).
Result<PruneScope> ParsePruneScope(std::string_view text, std::string_view flag = "prune");

// True when `name`, as a whole, matches `pattern`.
bool MatchesPattern(std::string_view pattern, std::string_view name);

// True when a pattern of the scope matches `name`; a name starting with `%` only counts for a
// pattern that starts with `%` too.
bool InScope(const PruneScope& scope, std::string_view name);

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

// The namespace's own database: the one database `reported` holds (the `db` the server gave for
// the documents a run uploaded or found unchanged; empty texts ignored). Nothing when it holds
// none or several: then no document can be proven to be the namespace's own.
std::optional<std::string> OwnDatabase(const std::vector<std::string>& reported);

// The databases the listing gives for the documents of the tree (those already on the server).
std::vector<std::string> TreeDatabases(const std::vector<atelier::NamespaceDocument>& listed,
                                       const std::set<std::string, std::less<>>& treeNames);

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
