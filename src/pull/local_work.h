// Local work a pull must not overwrite silently: when the folder lies in a git work tree, the
// files that differ from what HEAD holds (modified, staged or untracked), read once with
// libgit2 before any file is written. When the work tree cannot be read, local work is unknown
// and every file of the tree is treated as holding some.
#pragma once

#include <set>
#include <string>

namespace docferry::pull {

struct LocalWork {
  bool InWorkTree = false;  // the folder lies in a git work tree
  // Paths relative to the folder, "/" separated, of the files that differ from HEAD.
  std::set<std::string, std::less<>> ChangedFiles;
  // Why the work tree could not be read; empty when it was (or when there is none).
  std::string UnknownWhy;
};

// Nothing changed when the folder is in no git work tree.
LocalWork FindLocalWork(const std::string& folder);

}  // namespace docferry::pull
