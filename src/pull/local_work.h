// Local work a pull must not overwrite silently: when the folder lies in a git work tree, the
// files that differ from what HEAD holds (modified, staged or untracked), read once with
// libgit2 before any file is written.
#pragma once

#include <set>
#include <string>

#include "util/error.h"

namespace docferry::pull {

struct LocalWork {
  bool inWorkTree = false;  // the folder lies in a git work tree
  // Paths relative to the folder, "/" separated, of the files that differ from HEAD.
  std::set<std::string, std::less<>> changedFiles;
};

// Nothing changed when the folder is in no git work tree. Fails when the repository cannot be read.
Result<LocalWork> FindLocalWork(const std::string& folder);

}  // namespace docferry::pull
