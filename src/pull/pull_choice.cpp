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

PullChoice ChoosePullable(const patterns::PruneScope& scope, const std::vector<atelier::NamespaceDocument>& listed,
                          const std::set<std::string, std::less<>>& treeNames, const std::string& ns) {
  PullChoice choice;
  const std::vector<std::string> treeDatabases = atelier::TreeDatabases(listed, treeNames);
  if (std::optional<std::string> own = atelier::OwnDatabase(treeDatabases)) {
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
    if (document.Gen || !patterns::InScope(scope, document.Name)) continue;
    if (!choice.ownDb.empty() && document.Db == choice.ownDb)
      choice.toRead.push_back(document.Name);
    else
      choice.otherDatabase.push_back(document);
  }
  return choice;
}

std::map<std::string, CaseClash, std::less<>> CaseClashes(const std::vector<std::string>& toRead,
                                                            const std::set<std::string, std::less<>>& treeNames) {
  std::map<std::string, std::string> treeByFolded;
  for (const std::string& name : treeNames) treeByFolded.emplace(ToLowerText(name), name);
  std::map<std::string, std::vector<std::string>> readByFolded;
  for (const std::string& name : toRead) readByFolded[ToLowerText(name)].push_back(name);

  std::map<std::string, CaseClash, std::less<>> clashes;
  for (const auto& [folded, names] : readByFolded) {
    auto inTree = treeByFolded.find(folded);
    for (const std::string& name : names) {
      if (treeNames.contains(name)) continue;  // the tree's own document, pulled as usual
      if (inTree != treeByFolded.end()) {
        clashes.emplace(name, CaseClash{inTree->second, true});
      } else if (names.size() > 1) {
        clashes.emplace(name, CaseClash{names[0] == name ? names[1] : names[0], false});
      }
    }
  }
  return clashes;
}

}  // namespace docferry::pull
