/*
 * Finds the one database that holds a tree's documents, reading their databases from a server
 * listing and reducing such a list to one name.
 */
#include "atelier/own_database.h"

namespace docferry::atelier {

std::optional<std::string> OwnDatabase(const std::vector<std::string>& reported) {
  std::optional<std::string> own;
  for (const std::string& db : reported) {
    if (db.empty()) continue;
    // Repeats are fine: "A", "", "A" gives "A", but "A", "B" gives nothing.
    if (own && *own != db) return std::nullopt;
    own = db;
  }
  return own;
}

std::vector<std::string> TreeDatabases(const std::vector<NamespaceDocument>& listed,
                                       const std::set<std::string, std::less<>>& treeNames) {
  std::vector<std::string> databases;
  for (const NamespaceDocument& document : listed)
    if (treeNames.contains(document.Name)) databases.push_back(document.Db);
  return databases;
}

}  // namespace docferry::atelier
