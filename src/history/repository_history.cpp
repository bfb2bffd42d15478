#include "history/repository_history.h"

#include <git2/blob.h>
#include <git2/commit.h>
#include <git2/errors.h>
#include <git2/odb.h>
#include <git2/repository.h>
#include <git2/object.h>
#include <git2/refs.h>
#include <git2/tree.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "compare/unchanged_check.h"
#include "history/blob_id.h"
#include "history/fetch_coverage.h"
#include "history/repository_of_folder.h"
#include "history/server_copy_renderings.h"
#include "kinds/document_kinds.h"
#include "scanner/naming.h"

namespace docferry::history {
namespace {

std::string lastGitError(std::string_view what) {
  const git_error* error = git_error_last();
  return fmt::format("{}: {}", what, error && error->message ? error->message : "unknown libgit2 error");
}

// Frees a libgit2 object when the scope ends.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* Object = nullptr;
  ~Owned() {
    if (Object) Free(Object);
  }
};

// A class is named after the class its text declares.
bool namedByItsText(std::string_view path) {
  const kinds::DocumentKind* kind = kinds::KindOfPath(path);
  return kind != nullptr && kind->Naming == kinds::NameRule::ClassDeclaration;
}

}  // namespace

size_t RepositoryHistory::OidHash::operator()(const git_oid& id) const {
  size_t hash;
  std::memcpy(&hash, id.id, sizeof hash);  // already a cryptographic hash: any bytes will do
  return hash;
}

bool RepositoryHistory::OidEqual::operator()(const git_oid& a, const git_oid& b) const {
  return git_oid_equal(&a, &b);
}

RepositoryHistory::RepositoryHistory(git_repository* repository, std::string prefix,
                                     scanner::SourceEncoding encoding, std::function<bool()> stopping)
    : repository_(repository), prefix_(std::move(prefix)), encoding_(encoding), stopping_(std::move(stopping)) {}

RepositoryHistory::~RepositoryHistory() {
  git_odb_free(objects_);
  git_repository_free(repository_);
}

Result<void> RepositoryHistory::stopped() const {
  if (stopping_ && stopping_()) return Fail("the walk through the history was cancelled");
  return {};
}

Result<std::unique_ptr<RepositoryHistory>> RepositoryHistory::Open(const std::filesystem::path& folder,
                                                                   scanner::SourceEncoding encoding,
                                                                   std::function<bool()> stopping) {
  UseLibgit2();
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ignored);
  Result<git_repository*> found = OpenRepositoryOf(absolute.string());
  if (!found) return std::unexpected(std::move(found.error()));
  git_repository* repository = *found;
  if (repository == nullptr) return nullptr;

  // Paths in the repository are relative to its top; the scan names files relative to `folder`.
  std::string prefix;
  if (const char* workdir = git_repository_workdir(repository)) {
    std::filesystem::path top = std::filesystem::weakly_canonical(workdir, ignored);
    std::filesystem::path inside = absolute.lexically_relative(top);
    if (!inside.empty() && inside != "." && !inside.string().starts_with("..")) prefix = inside.generic_string() + "/";
  }
  std::unique_ptr<RepositoryHistory> history(
      new RepositoryHistory(repository, std::move(prefix), encoding, std::move(stopping)));
  if (git_repository_odb(&history->objects_, repository) < 0)
    return Fail(lastGitError("cannot open the objects of the git repository"));
  history->shallow_ = git_repository_is_shallow(repository) == 1;
  history->narrowRemotes_ = RemotesFetchingSomeBranches(repository);
  if (Result<void> indexed = history->indexCommits(); !indexed) return std::unexpected(indexed.error());
  return history;
}

// Each commit is read once, from the ref tips down through its parents: one parse gives both
// its tree and where to go next.
Result<void> RepositoryHistory::indexCommits() {
  // CI jobs check out a detached commit and may have no local branch at all: the commit checked
  // out and the remote-tracking branches count as the repository's too. Refs to other objects
  // than commits are passed over; annotated tags are followed to their commit.
  std::vector<git_oid> pending;
  Owned<git_reference_iterator, git_reference_iterator_free> refs;
  if (git_reference_iterator_new(&refs.Object, repository_) < 0) return Fail(lastGitError("cannot read the git refs"));
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, refs.Object) == 0) {
    Owned<git_reference, git_reference_free> owned{ref};
    std::string_view name = git_reference_name(ref);
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/") && !name.starts_with("refs/remotes/")) continue;
    Owned<git_object, git_object_free> commit;
    if (git_reference_peel(&commit.Object, ref, GIT_OBJECT_COMMIT) != 0) continue;
    pending.push_back(*git_object_id(commit.Object));
    if (git_reference_type(ref) == GIT_REFERENCE_DIRECT) refsRead_.emplace_back(git_reference_shorthand(ref));
  }
  git_oid head;
  if (git_reference_name_to_id(&head, repository_, "HEAD") == 0) {
    pending.push_back(head);
    if (git_repository_head_detached(repository_) == 1) refsRead_.emplace_back("HEAD");
  }
  std::sort(refsRead_.begin(), refsRead_.end());

  std::unordered_set<git_oid, OidHash, OidEqual> seen;
  while (!pending.empty()) {
    git_oid commitId = pending.back();
    pending.pop_back();
    if (!seen.insert(commitId).second) continue;
    if (Result<void> going = stopped(); !going) return going;
    Owned<git_commit, git_commit_free> commit;
    if (git_commit_lookup(&commit.Object, repository_, &commitId) < 0) {
      if (shallow_) continue;  // a shallow clone's boundary names parents it does not have
      return Fail(lastGitError("cannot read a git commit"));
    }
    ++commits_;
    std::string path;
    if (Result<void> indexed = indexTree(*git_commit_tree_id(commit.Object), path); !indexed) return indexed;
    for (unsigned i = 0, count = git_commit_parentcount(commit.Object); i < count; ++i)
      pending.push_back(*git_commit_parent_id(commit.Object, i));
  }
  treesSeen_.clear();
  return {};
}

// `path` is one buffer for the whole walk, grown and cut back around each entry, so that the
// entries already seen (nearly all of them: a commit changes a few files) cost no allocation.
Result<void> RepositoryHistory::indexTree(const git_oid& treeId, std::string& path) {
  std::vector<std::string>& treePaths = treesSeen_[treeId];
  if (std::find(treePaths.begin(), treePaths.end(), path) != treePaths.end()) return {};
  treePaths.push_back(path);
  Owned<git_tree, git_tree_free> tree;
  if (git_tree_lookup(&tree.Object, repository_, &treeId) < 0) return Fail(lastGitError("cannot read a git tree"));
  const size_t base = path.size();
  for (size_t i = 0, count = git_tree_entrycount(tree.Object); i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree.Object, i);
    path.append(git_tree_entry_name(entry));
    switch (git_tree_entry_filemode(entry)) {
      case GIT_FILEMODE_TREE: {
        path.push_back('/');
        Result<void> indexed = indexTree(*git_tree_entry_id(entry), path);
        if (!indexed) return indexed;
        break;
      }
      case GIT_FILEMODE_BLOB:
      case GIT_FILEMODE_BLOB_EXECUTABLE: {
        std::string_view relative = path;
        if (relative.starts_with(prefix_)) relative.remove_prefix(prefix_.size());
        // Kinds go by the path below the folder deployed: web applications' folders are named so.
        if (kinds::KindOfPath(relative) == nullptr) break;
        std::vector<std::string>& paths = blobs_[*git_tree_entry_id(entry)];
        if (std::find(paths.begin(), paths.end(), relative) == paths.end()) paths.emplace_back(relative);
        break;
      }
      default:  // links and submodules are no sources
        break;
    }
    path.resize(base);
  }
  return {};
}

Result<uint64_t> RepositoryHistory::blobSize(const git_oid& blobId) const {
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, objects_, &blobId) < 0) return Fail(lastGitError("cannot read a git blob"));
  return size;
}

Result<std::string> RepositoryHistory::readBlob(const git_oid& blobId) const {
  Owned<git_blob, git_blob_free> blob;
  if (git_blob_lookup(&blob.Object, repository_, &blobId) < 0) return Fail(lastGitError("cannot read a git blob"));
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.Object)),
                     static_cast<size_t>(git_blob_rawsize(blob.Object)));
}

Result<std::optional<scanner::FileItem>> RepositoryHistory::versionNamed(const git_oid& blob, const std::string& path,
                                                                         const std::string& docName) const {
  Result<std::string> bytes = readBlob(blob);
  if (!bytes) return std::unexpected(bytes.error());
  scanner::FileItem version = scanner::MakeFileItem(path, std::move(*bytes), encoding_);
  if (version.DocName != docName) return std::nullopt;
  return version;
}

// Only a class's name needs its text; every other source is named by its path alone.
Result<void> RepositoryHistory::nameEveryVersion(const VersionSizes& sizes) {
  byDocName_.emplace();
  byDocName_->reserve(blobs_.size());
  for (const auto& [blob, paths] : blobs_) {
    if (Result<void> going = stopped(); !going) return going;
    std::optional<std::string> text;
    std::optional<uint64_t> size;
    for (const std::string& path : paths) {
      if (namedByItsText(path) && !text) {
        if (!size) {
          Result<uint64_t> found = blobSize(blob);
          if (!found) return std::unexpected(found.error());
          size = *found;
        }
        if (*size > sizes.Most) {
          setAside_.push_back({blob, path, *size});
          continue;
        }
        Result<std::string> bytes = readBlob(blob);
        if (!bytes) return std::unexpected(bytes.error());
        text = scanner::DecodeSource(std::move(*bytes), encoding_).Text;
      }
      byDocName_->emplace(scanner::ResolveDocName(path, text ? *text : std::string_view()), std::pair(blob, path));
    }
  }
  return {};
}

Result<void> RepositoryHistory::nameSetAside(const VersionSizes& sizes) {
  for (size_t i = 0; i < setAside_.size();) {
    if (!sizes.Admit(setAside_[i].Size)) {
      ++i;
      continue;
    }
    Result<std::string> bytes = readBlob(setAside_[i].Blob);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string text = scanner::DecodeSource(std::move(*bytes), encoding_).Text;
    byDocName_->emplace(scanner::ResolveDocName(setAside_[i].Path, text), std::pair(setAside_[i].Blob, setAside_[i].Path));
    setAside_[i] = std::move(setAside_.back());
    setAside_.pop_back();
  }
  return {};
}

// A binary copy was held when a version of the document had the same blob id: the same bytes.
Result<bool> RepositoryHistory::heldBytes(const scanner::FileItem& local, const std::vector<std::string>& serverPieces) {
  for (const std::string& bytes : ServerCopyRenderings(local, serverPieces, encoding_)) {
    auto held = blobs_.find(BlobOid(bytes));
    if (held == blobs_.end()) continue;
    for (const std::string& path : held->second) {
      auto version = versionNamed(held->first, path, local.DocName);
      if (!version) return std::unexpected(version.error());
      if (*version) return true;
    }
  }
  return false;
}

Result<bool> RepositoryHistory::HeldServerCopy(const scanner::FileItem& local,
                                               const std::vector<std::string>& serverLines) {
  if (local.Form == kinds::ContentForm::Bytes) return heldBytes(local, serverLines);
  // The quick look: the server's copy written as the local file is written, looked up by blob id.
  for (const std::string& rendering : ServerCopyRenderings(local, serverLines, encoding_)) {
    auto held = blobs_.find(BlobOid(rendering));
    if (held == blobs_.end()) continue;
    for (const std::string& path : held->second) {
      auto version = versionNamed(held->first, path, local.DocName);
      if (!version) return std::unexpected(version.error());
      if (*version && compare::SameTextAsServer(**version, serverLines)) return true;
    }
  }
  // Otherwise every version of the document that could be as long is compared, whatever bytes
  // the repository holds.
  const VersionSizes sizes = SizesThatCanReadAs(serverLines);
  if (!byDocName_) {
    if (Result<void> named = nameEveryVersion(sizes); !named) return std::unexpected(named.error());
  }
  if (Result<void> named = nameSetAside(sizes); !named) return std::unexpected(named.error());
  auto [first, last] = byDocName_->equal_range(local.DocName);
  for (auto it = first; it != last; ++it) {
    Result<uint64_t> size = blobSize(it->second.first);
    if (!size) return std::unexpected(size.error());
    if (!sizes.Admit(*size)) continue;
    auto version = versionNamed(it->second.first, it->second.second, local.DocName);
    if (!version) return std::unexpected(version.error());
    if (*version && compare::SameTextAsServer(**version, serverLines)) return true;
  }
  return false;
}

}  // namespace docferry::history
