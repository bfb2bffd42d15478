#include "history/fetch_coverage.h"

#include <git2/config.h>
#include <git2/repository.h>

#include <algorithm>
#include <map>
#include <string_view>

namespace docferry::history {
namespace {

// True when one of `refspecs` takes every branch ("+refs/heads/*:refs/remotes/origin/*", or a
// wider one) and none leaves one out ("^refs/heads/wip").
bool fetchesEveryBranch(const std::vector<std::string>& refspecs) {
  bool every = false;
  for (std::string_view refspec : refspecs) {
    if (refspec.starts_with('^')) return false;
    if (refspec.starts_with('+')) refspec.remove_prefix(1);
    const std::string_view source = refspec.substr(0, refspec.find(':'));
    every |= source == "refs/heads/*" || source == "refs/*";
  }
  return every;
}

// What a remote's configuration says: whether it names a URL, and its fetch refspecs.
struct RemoteSetting {
  bool HasUrl = false;
  std::vector<std::string> Fetch;
};

// The remotes as the configuration names them ("remote.<name>.url", "remote.<name>.fetch"), read
// entry by entry: libgit2's own remote listing matches names with a PCRE2 pattern that leaks its
// match data on every entry that does not match.
std::map<std::string, RemoteSetting> remoteSettings(git_repository* repository) {
  std::map<std::string, RemoteSetting> remotes;
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repository) < 0) return remotes;
  git_config_iterator* entries = nullptr;
  if (git_config_iterator_new(&entries, config) == 0) {
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, entries) == 0) {
      std::string_view name = entry->name;
      if (!name.starts_with("remote.")) continue;
      name.remove_prefix(7);
      const size_t dot = name.rfind('.');
      if (dot == std::string_view::npos || dot == 0) continue;
      const std::string_view key = name.substr(dot + 1);
      RemoteSetting& remote = remotes[std::string(name.substr(0, dot))];
      if (key == "url" || key == "pushurl") remote.HasUrl = true;
      if (key == "fetch" && entry->value != nullptr) remote.Fetch.emplace_back(entry->value);
    }
    git_config_iterator_free(entries);
  }
  git_config_free(config);
  return remotes;
}

}  // namespace

std::vector<std::string> RemotesFetchingSomeBranches(git_repository* repository) {
  std::vector<std::string> narrow;
  for (const auto& [name, remote] : remoteSettings(repository))
    if (remote.HasUrl && !fetchesEveryBranch(remote.Fetch)) narrow.push_back(name);
  return narrow;  // sorted: the map is
}

}  // namespace docferry::history
