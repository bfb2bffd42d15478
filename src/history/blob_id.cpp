#include "history/blob_id.h"

#include <git2/common.h>
#include <git2/global.h>
#include <git2/odb.h>

namespace docferry::history {

void UseLibgit2() {
  // Initialised once for the program's life: shutting down while another thread reads a
  // repository would pull its state away.
  static const int initialised = [] {
    int count = git_libgit2_init();
    // The history is read object by object, each once: a cache of parsed objects would only
    // hold memory (and cost an allocation per object).
    git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
    return count;
  }();
  (void)initialised;
}

git_oid BlobOid(std::string_view bytes) {
  UseLibgit2();
  git_oid id;
  git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
  return id;
}

std::string GitBlobId(std::string_view bytes) {
  git_oid id = BlobOid(bytes);
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return hex;
}

}  // namespace docferry::history
