// Which database is the namespace's own: the one its tree's documents are stored in. Only
// documents there may be deleted (-prune) or are taken as the tree's (-pull); documents a
// namespace maps from other databases are left alone.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "atelier/doc_names.h"

namespace docferry::atelier {

// The namespace's own database: the one database `reported` holds (the `db` the server gave for
// the documents a run uploaded or found unchanged; empty texts ignored). Nothing when it holds
// none or several: then no document can be proven to be the namespace's own.
std::optional<std::string> OwnDatabase(const std::vector<std::string>& reported);

// The databases the listing gives for the documents of the tree (those already on the server).
std::vector<std::string> TreeDatabases(const std::vector<atelier::NamespaceDocument>& listed,
                                       const std::set<std::string, std::less<>>& treeNames);

}  // namespace docferry::atelier
