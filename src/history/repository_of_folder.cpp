#include "history/repository_of_folder.h"

#include <git2/buffer.h>
#include <git2/errors.h>
#include <git2/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "history/blob_id.h"

namespace docferry::history {
namespace {

std::string lastGitError() {
  const git_error* error = git_error_last();
  return error && error->message ? error->message : "unknown libgit2 error";
}

// The work tree's top for a discovered git folder (".../top/.git/"), else the git folder itself.
std::string topOf(std::string gitFolder) {
  if (gitFolder.ends_with("/")) gitFolder.pop_back();
  if (gitFolder.ends_with("/.git")) gitFolder.resize(gitFolder.size() - 5);
  return gitFolder;
}

}  // namespace

Result<git_repository*> OpenRepositoryOf(const std::string& folder) {
  UseLibgit2();
  git_repository* repository = nullptr;
  const int opened = git_repository_open_ext(&repository, folder.c_str(), 0, nullptr);
  if (opened == 0) return repository;
  const std::string why = lastGitError();

  // libgit2 1.5 answers an ownership refusal with "not found" when no safe.directory is set at
  // all, so "no repository here" is only believed when a plain search finds none either.
  git_buf found = GIT_BUF_INIT;
  const int discovered = git_repository_discover(&found, folder.c_str(), 0, nullptr);
  const std::string gitFolder = discovered == 0 && found.ptr ? found.ptr : "";
  git_buf_dispose(&found);
  if (discovered == GIT_ENOTFOUND && opened == GIT_ENOTFOUND) return nullptr;
  if (gitFolder.empty()) return Fail(fmt::format("cannot open the git repository holding {}: {}", folder, why));

  const std::string top = topOf(gitFolder);
  struct stat status {};
  const bool otherOwner = stat(top.c_str(), &status) == 0 && status.st_uid != geteuid() && status.st_uid != 0;
  if (opened == GIT_EOWNER || otherOwner) {
    return Fail(fmt::format("git refuses the repository at {}: it belongs to another user (uid {}), and git's "
                            "safe.directory setting does not name it. If you trust it, run git config --global --add "
                            "safe.directory {}",
                            top, status.st_uid, top));
  }
  return Fail(fmt::format("cannot open the git repository holding {}: {}", folder, why));
}

}  // namespace docferry::history
