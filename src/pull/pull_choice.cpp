/*
 * Decides what a pull reads from a namespace's listing, and which names collide when letter case
 * is ignored. ChoosePullable first settles one database as the namespace's own, trying the tree's
 * documents, then the namespace's name, then the listing's majority, and sorts the documents in
 * scope by it. CaseClashes works separately on a list of names to read and keeps no state between
 * calls.
 */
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
    // The map sorts by name, so the order of first appearance is kept apart to settle ties: B, A,
    // A, B gives B.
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
    choice.OwnDb = *own;
  } else if (!mostCommon(treeDatabases).empty()) {
    choice.OwnDb = mostCommon(treeDatabases);
    choice.OwnDbNote = fmt::format("the tree's documents are stored in several databases of namespace {}; taking {}, "
                                   "which holds most of them, as the namespace's own",
                                   ns, choice.OwnDb);
  } else {
    // Letter case is ignored to find the database, but the listing's own spelling is stored,
    // because the sorting below compares exactly.
    for (const atelier::NamespaceDocument& document : listed)
      if (ToUpperText(document.Db) == ToUpperText(ns)) choice.OwnDb = document.Db;
    if (choice.OwnDb.empty()) {
      std::vector<std::string> outsideLibrary;
      // The system libraries are left out of the count, or their documents could outvote the
      // namespace's own.
      for (const atelier::NamespaceDocument& document : listed)
        if (!isSystemLibrary(document.Db)) outsideLibrary.push_back(document.Db);
      choice.OwnDb = mostCommon(outsideLibrary);
      if (!choice.OwnDb.empty()) {
        choice.OwnDbNote = fmt::format("namespace {} has no database of its own name; taking {}, which holds most of "
                                       "its documents outside the system library, as its own",
                                       ns, choice.OwnDb);
      }
    }
  }
  for (const atelier::NamespaceDocument& document : listed) {
    if (document.Gen || !patterns::InScope(scope, document.Name)) continue;
    // Without an own database everything in scope goes to OtherDatabase; the empty check keeps a
    // document with an empty Db from matching an empty OwnDb.
    if (!choice.OwnDb.empty() && document.Db == choice.OwnDb)
      choice.ToRead.push_back(document.Name);
    else
      choice.OtherDatabase.push_back(document);
  }
  return choice;
}

std::map<std::string, CaseClash, std::less<>> CaseClashes(const std::vector<std::string>& toRead,
                                                            const std::set<std::string, std::less<>>& treeNames) {
  std::map<std::string, std::string> treeByFolded;
  // When tree names differ only in case, the first in set order stands for them all.
  for (const std::string& name : treeNames) treeByFolded.emplace(ToLowerText(name), name);
  std::map<std::string, std::vector<std::string>> readByFolded;
  for (const std::string& name : toRead) readByFolded[ToLowerText(name)].push_back(name);

  std::map<std::string, CaseClash, std::less<>> clashes;
  for (const auto& [folded, names] : readByFolded) {
    auto inTree = treeByFolded.find(folded);
    for (const std::string& name : names) {
      if (treeNames.contains(name)) continue;  // the tree's own document, pulled as usual
      // The tree's name takes precedence over other names being read: with Demo.mac in the tree
      // and both Demo.mac and demo.mac to read, only demo.mac is reported, against the tree's.
      if (inTree != treeByFolded.end()) {
        clashes.emplace(name, CaseClash{inTree->second, true});
      } else if (names.size() > 1) {
        // Among names new to the tree, the first is paired with the second and each later one with
        // the first, so every differing spelling gets an entry.
        clashes.emplace(name, CaseClash{names[0] == name ? names[1] : names[0], false});
      }
    }
  }
  return clashes;
}

}  // namespace docferry::pull
