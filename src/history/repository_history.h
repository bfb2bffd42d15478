// Every version of the ObjectScript sources that the local git repository's branches, tags and
// remote-tracking branches ever held, read once, so that a server copy can be told apart: one
// some commit held is merely behind, one no commit held was changed on the server.
#pragma once

#include <git2/oid.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "history/server_copy_renderings.h"
#include "scanner/encoding.h"
#include "scanner/file_item.h"
#include "util/error.h"

struct git_odb;
struct git_repository;

namespace docferry::history {

class RepositoryHistory {
 public:
  // Finds the repository holding `folder` (the folder that was scanned), from it upwards, and
  // indexes the source blobs of every commit its refs reach. A null pointer when the folder is
  // in no repository. `encoding` is the one the scan read the files in. Once `stopping` turns
  // true, the walk through the history and the questions after it fail (the run is being
  // cancelled).
  static Result<std::unique_ptr<RepositoryHistory>> Open(const std::filesystem::path& folder,
                                                         scanner::SourceEncoding encoding,
                                                         std::function<bool()> stopping = {});
  ~RepositoryHistory();
  RepositoryHistory(const RepositoryHistory&) = delete;
  RepositoryHistory& operator=(const RepositoryHistory&) = delete;

  // True when some version of the document `local` names, in any commit, equals the server's
  // lines by the comparison incremental runs use; the version is named the way the scan would
  // name it at its path, so a file moved or renamed keeps its versions. Versions whose size
  // cannot match the server's copy are never read. Not safe to call from several threads at once.
  Result<bool> HeldServerCopy(const scanner::FileItem& local, const std::vector<std::string>& serverLines);

  size_t CommitCount() const { return commits_; }
  size_t SourceBlobCount() const { return blobs_.size(); }
  // A shallow clone lacks the older commits, so a server copy that is only behind may look changed.
  bool Shallow() const { return shallow_; }
  // The branches, remote-tracking branches and tags the history was read from, by their short
  // names, sorted ("HEAD" too when it is detached).
  const std::vector<std::string>& RefsRead() const { return refsRead_; }
  // The remotes that fetch only some of their branches (history/fetch_coverage.h): what their
  // other branches hold is missing.
  const std::vector<std::string>& PartlyFetchedRemotes() const { return narrowRemotes_; }

 private:
  RepositoryHistory(git_repository* repository, std::string prefix, scanner::SourceEncoding encoding,
                    std::function<bool()> stopping);
  Result<void> stopped() const;  // fails once the run is being cancelled
  Result<void> indexCommits();
  Result<void> indexTree(const git_oid& tree, std::string& path);
  Result<uint64_t> blobSize(const git_oid& blob) const;  // from the object's header, without reading it
  Result<std::string> readBlob(const git_oid& blob) const;
  // Names every version of the history; a class version larger than `sizes` allows is set aside
  // unread (its name is in its text), until a copy that size could match comes (nameSetAside).
  Result<void> nameEveryVersion(const VersionSizes& sizes);
  Result<void> nameSetAside(const VersionSizes& sizes);
  // The version `blob` at `path` as the scan would read it, when it is named `docName`.
  Result<bool> heldBytes(const scanner::FileItem& local, const std::vector<std::string>& serverPieces);
  Result<std::optional<scanner::FileItem>> versionNamed(const git_oid& blob, const std::string& path,
                                                        const std::string& docName) const;

  struct OidHash {
    size_t operator()(const git_oid& id) const;
  };
  struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const;
  };

  git_repository* repository_;
  git_odb* objects_ = nullptr;
  std::string prefix_;  // the scanned folder inside the repository: "" or "some/dir/"
  scanner::SourceEncoding encoding_;
  std::function<bool()> stopping_;
  size_t commits_ = 0;
  bool shallow_ = false;
  std::vector<std::string> refsRead_;
  std::vector<std::string> narrowRemotes_;
  // Every source blob with the paths it was held at, relative to the scanned folder (or to the
  // repository's top for a path outside it).
  std::unordered_map<git_oid, std::vector<std::string>, OidHash, OidEqual> blobs_;
  // Each tree read, with the paths it was read at: a subtree shared by commits is read once.
  std::unordered_map<git_oid, std::vector<std::string>, OidHash, OidEqual> treesSeen_;
  // Document name to (blob, path), made on the first copy the quick look cannot settle.
  std::optional<std::unordered_multimap<std::string, std::pair<git_oid, std::string>>> byDocName_;
  struct SetAside {
    git_oid Blob;
    std::string Path;
    uint64_t Size;
  };
  std::vector<SetAside> setAside_;
};

}  // namespace docferry::history
