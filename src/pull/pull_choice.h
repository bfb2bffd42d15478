// Which of the namespace's documents a pull brings back: those a -pull pattern matches (the
// scope rules of -prune) that are stored in the namespace's own database. A document mapped in
// from another database belongs to whatever namespace owns that database, so it is left alone.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "atelier/doc_names.h"
#include "atelier/own_database.h"
#include "patterns/prune_scope.h"

namespace docferry::pull {

struct PullChoice {
  std::vector<std::string> ToRead;  // in the listing's order
  std::vector<atelier::NamespaceDocument> OtherDatabase;  // in scope, but mapped in: left alone
  std::string OwnDb;                // empty when the listing held nothing to judge by
  std::string OwnDbNote;            // one line saying how the own database was chosen, when it was a guess
};

// The own database is the one the listing gives for the documents the tree already has; for a
// tree the namespace holds nothing of, the database named like the namespace, else the one
// holding most of the listed documents outside the system library.
struct CaseClash {
  std::string Other;    // the name it clashes with
  bool InTree = false;  // `other` is a document of the tree, not another name to read
};

// The names of `toRead` that equal a tree document, or another name of `toRead`, without regard to
// letter case. Such names would be one file on a checkout that ignores case (and the prune already
// takes them for one document), so none of them is written.
std::map<std::string, CaseClash, std::less<>> CaseClashes(const std::vector<std::string>& toRead,
                                                            const std::set<std::string, std::less<>>& treeNames);

PullChoice ChoosePullable(const patterns::PruneScope& scope, const std::vector<atelier::NamespaceDocument>& listed,
                          const std::set<std::string, std::less<>>& treeNames, const std::string& ns);

}  // namespace docferry::pull
