#include "history/fetch_coverage.h"

#include <git2/remote.h>
#include <git2/strarray.h>

#include <algorithm>
#include <string_view>

namespace docferry::history {
namespace {

// True when one of `refspecs` takes every branch ("+refs/heads/*:refs/remotes/origin/*", or a
// wider one) and none leaves one out ("^refs/heads/wip").
bool fetchesEveryBranch(const git_strarray& refspecs) {
  bool every = false;
  for (size_t i = 0; i < refspecs.count; ++i) {
    std::string_view spec = refspecs.strings[i];
    if (spec.starts_with('^')) return false;
    if (spec.starts_with('+')) spec.remove_prefix(1);
    const std::string_view source = spec.substr(0, spec.find(':'));
    every |= source == "refs/heads/*" || source == "refs/*";
  }
  return every;
}

}  // namespace

std::vector<std::string> RemotesFetchingSomeBranches(git_repository* repository) {
  std::vector<std::string> narrow;
  git_strarray names{};
  if (git_remote_list(&names, repository) < 0) return narrow;
  for (size_t i = 0; i < names.count; ++i) {
    git_remote* remote = nullptr;
    if (git_remote_lookup(&remote, repository, names.strings[i]) < 0) continue;
    git_strarray refspecs{};
    if (git_remote_get_fetch_refspecs(&refspecs, remote) == 0) {
      if (!fetchesEveryBranch(refspecs)) narrow.emplace_back(names.strings[i]);
      git_strarray_dispose(&refspecs);
    }
    git_remote_free(remote);
  }
  git_strarray_dispose(&names);
  std::sort(narrow.begin(), narrow.end());
  return narrow;
}

}  // namespace docferry::history
