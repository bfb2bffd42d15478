#include "pull/pull_choice.h"

#include <fmt/format.h>

#include <map>

#include "util/text_case.h"

namespace docferry::pull {
namespace {

// The databases of a standard installation that hold the system's own code.
bool isSystemLibrary(const std::string& db) {
  const std::string upper = ToUpperText(db);
  return upper == "IRISLIB" || upper == "IRISSYS";
}

// The database most of `databases` name (the first named among equals); empty when none.
std::string mostCommon(const std::vector<std::string>& databases) {
  std::map<std::string, size_t> counts;
  std::vector<std::string> order;
  for (const std::string& db : databases) {
    if (db.empty()) continue;
    if (counts[db]++ == 0) order.push_back(db);
  }
  std::string best;
  for (const std::string& db : order)
    if (best.empty() || counts[db] > counts[best]) best = db;
  return best;
}

}  // namespace

PullChoice ChoosePullable(const pipeline::PruneScope& scope, const std::vector<atelier::NamespaceDocument>& listed,
                          const std::set<std::string, std::less<>>& treeNames, const std::string& ns) {
  PullChoice choice;
  const std::vector<std::string> treeDatabases = pipeline::TreeDatabases(listed, treeNames);
  if (std::optional<std::string> own = pipeline::OwnDatabase(treeDatabases)) {
    choice.ownDb = *own;
  } else if (!mostCommon(treeDatabases).empty()) {
    choice.ownDb = mostCommon(treeDatabases);
    choice.ownDbNote = fmt::format("the tree's documents are stored in several databases of namespace {}; taking {}, "
                                   "which holds most of them, as the namespace's own",
                                   ns, choice.ownDb);
  } else {
    for (const atelier::NamespaceDocument& document : listed)
      if (ToUpperText(document.Db) == ToUpperText(ns)) choice.ownDb = document.Db;
    if (choice.ownDb.empty()) {
      std::vector<std::string> outsideLibrary;
      for (const atelier::NamespaceDocument& document : listed)
        if (!isSystemLibrary(document.Db)) outsideLibrary.push_back(document.Db);
      choice.ownDb = mostCommon(outsideLibrary);
      if (!choice.ownDb.empty()) {
        choice.ownDbNote = fmt::format("namespace {} has no database of its own name; taking {}, which holds most of "
                                       "its documents outside the system library, as its own",
                                       ns, choice.ownDb);
      }
    }
  }
  for (const atelier::NamespaceDocument& document : listed) {
    if (document.Gen || !pipeline::InScope(scope, document.Name)) continue;
    if (!choice.ownDb.empty() && document.Db == choice.ownDb)
      choice.toRead.push_back(document.Name);
    else
      choice.otherDatabase.push_back(document);
  }
  return choice;
}

}  // namespace docferry::pull
