// Whether a repository fetches every branch of its remotes. A clone made with --single-branch (or
// --depth, which implies it) reads one branch and never the others, so a server copy that only
// another branch holds looks as if no commit held it.
#pragma once

#include <string>
#include <vector>

struct git_repository;

namespace docferry::history {

// The remotes whose fetch setting leaves some of their branches out, by name, sorted.
std::vector<std::string> RemotesFetchingSomeBranches(git_repository* repository);

}  // namespace docferry::history
