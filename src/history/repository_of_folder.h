// Finding the git repository that holds a folder. git refuses a repository owned by another user
// unless its safe.directory setting names it; such a refusal is not "no repository here", so the
// caller learns that it cannot tell what the work tree holds, and why.
#pragma once

#include <string>

#include "util/error.h"

struct git_repository;

namespace docferry::history {

// The repository holding `folder` (the caller frees it with git_repository_free), or nullptr when
// the folder is in no git repository. Fails when there is one that cannot be opened; the message
// names git's ownership rule when that is the cause.
Result<git_repository*> OpenRepositoryOf(const std::string& folder);

}  // namespace docferry::history
