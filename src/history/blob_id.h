// Git names every file version by its blob id: the SHA-1 of "blob <size>\0" and the bytes. Knowing
// the id of some content is enough to ask a repository, local or on GitLab, whether it ever held it.
#pragma once

#include <git2/oid.h>

#include <string>
#include <string_view>

namespace docferry::history {

// Makes libgit2 ready for use; every entry point of this folder calls it first, any number of times.
void UseLibgit2();

git_oid BlobOid(std::string_view bytes);

// The blob id as 40 lower-case hex digits.
std::string GitBlobId(std::string_view bytes);

}  // namespace docferry::history
