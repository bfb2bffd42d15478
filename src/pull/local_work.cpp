#include "pull/local_work.h"

#include <git2.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "history/repository_of_folder.h"

namespace docferry::pull {
namespace {

std::string lastGitError() {
  const git_error* error = git_error_last();
  return error && error->message ? error->message : "unknown libgit2 error";
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// True when neither the folder nor a folder above it holds a ".git". Opening a repository starts
// libgit2, which loads the system's certificates first; a folder in no work tree needs none of
// that to say so. (A bare repository found instead would hold no local work either.)
bool noGitAbove(const std::string& folder) {
  std::string dir = realPath(folder);
  if (!dir.starts_with('/')) return false;  // not resolved: libgit2 will say
  struct stat status {};
  while (true) {
    if (lstat((dir + "/.git").c_str(), &status) == 0 || errno != ENOENT) return false;
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || dir == "/") return true;
    dir.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

LocalWork FindLocalWork(const std::string& folder) {
  LocalWork work;
  if (noGitAbove(folder)) return work;
  Result<git_repository*> found = history::OpenRepositoryOf(folder);
  if (!found) {
    work.UnknownWhy = found.error().message();
    return work;
  }
  if (*found == nullptr) return work;
  git_repository* opened = *found;
  std::unique_ptr<git_repository, decltype(&git_repository_free)> repository(opened, git_repository_free);
  if (git_repository_is_bare(opened) || git_repository_workdir(opened) == nullptr) return work;
  work.InWorkTree = true;

  // Status paths are relative to the work tree; the pull's are relative to the folder.
  std::string workdir = realPath(git_repository_workdir(opened));
  if (!workdir.ends_with('/')) workdir += '/';
  std::string prefix = realPath(folder) + "/";
  prefix = prefix.starts_with(workdir) ? prefix.substr(workdir.size()) : "";

  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* listed = nullptr;
  if (git_status_list_new(&listed, opened, &options) != 0) {
    work.UnknownWhy = fmt::format("cannot read the git status of {}: {}", folder, lastGitError());
    return work;
  }
  std::unique_ptr<git_status_list, decltype(&git_status_list_free)> statuses(listed, git_status_list_free);

  auto keep = [&](const git_diff_delta* delta) {
    if (delta == nullptr) return;
    for (const char* path : {delta->old_file.path, delta->new_file.path}) {
      if (path == nullptr) continue;
      std::string_view relative(path);
      if (!relative.starts_with(prefix)) continue;
      work.ChangedFiles.emplace(relative.substr(prefix.size()));
    }
  };
  const size_t count = git_status_list_entrycount(listed);
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(listed, i);
    if (entry->status == GIT_STATUS_CURRENT || (entry->status & GIT_STATUS_IGNORED)) continue;
    keep(entry->head_to_index);
    keep(entry->index_to_workdir);
  }
  return work;
}

}  // namespace docferry::pull
