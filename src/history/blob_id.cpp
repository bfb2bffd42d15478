#include "history/blob_id.h"

#include <git2/common.h>
#include <git2/global.h>
#include <git2/odb.h>
#include <openssl/evp.h>

#include <fmt/format.h>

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
  // The same id as BlobOid's, through OpenSSL's SHA-1, which runs several times faster than the
  // collision-detecting one libgit2 uses: ids of whole uploads are worked out on every deploy.
  const std::string header = fmt::format("blob {}", bytes.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool hashed = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, header.c_str(), header.size() + 1) == 1 &&  // with its NUL
                      EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest, &size) == 1 && size == GIT_OID_RAWSZ;
  EVP_MD_CTX_free(context);
  git_oid id;
  if (hashed) {
    git_oid_fromraw(&id, digest);
  } else {
    id = BlobOid(bytes);
  }
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return hex;
}

}  // namespace docferry::history
