/*
 * Keeps the list of source files in step with the disk. Replace takes over a whole scan, while
 * Apply drops what lay under gone folders and reads the named paths again through readSource and
 * readInFolder. Both compare document names before and after, so a document that merely moved to
 * another file is not reported gone. Find needs files_ in walk order: Apply sorts it again, and
 * Replace keeps the order it is given.
 */
#include "watch/source_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "scanner/link_target.h"
#include "scanner/stable_read.h"

namespace docferry::watch {
namespace {

enum class ReadState { Read, Missing, Failed };

struct ReadOutcome {
  // Missing is the default, so returning an untouched outcome says the file is not there.
  ReadState State = ReadState::Missing;
  scanner::FileItem Item;
  std::string Problem;
};

// Reads one file by the scan's rules: a symbolic link is followed, but one that leads out of
// the folder is left unread unless such links are allowed (the checks before upload refuse
// it); a file that keeps changing while read gives no text. Anything but a regular file (a
// folder, a pipe, a dangling link) counts as not there. The file is opened inside its folder
// as the watch entered it: a folder on the way that is gone or is a link now means the file
// is gone too.
ReadOutcome readInFolder(int folderFd, const std::string& name, const std::string& relPath, const std::string& path,
                         const std::string& realRoot, scanner::SourceEncoding encoding, bool readOutsideLinks) {
  ReadOutcome outcome;
  struct stat own;
  if (fstatat(folderFd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return outcome;
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the regular-file check
  // below then turns the pipe away.
  int fd = openat(folderFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return outcome;
    outcome.State = ReadState::Failed;
    outcome.Problem = std::strerror(errno);
    return outcome;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return outcome;
  }
  std::optional<scanner::FileItem::LinkTarget> outside;
  if (S_ISLNK(own.st_mode)) {
    // Asked of the open descriptor rather than the name, so the answer concerns the very file that
    // would be read. A path that cannot be found out counts as outside.
    std::optional<std::string> real = scanner::RealPathOfOpenFile(fd);
    if (!real || !scanner::IsInsideFolder(*real, realRoot))
      outside = scanner::FileItem::LinkTarget{scanner::LinkText(folderFd, name), real.value_or("an unknown place")};
  }
  outcome.State = ReadState::Read;
  // The state stays Read, so the file enters the tree with empty text and its OutsideLink set
  // instead of vanishing from it.
  if (outside && !readOutsideLinks) {
    close(fd);
    outcome.Item = scanner::MakeFileItem(relPath, "", encoding);
    outcome.Item.OutsideLink = std::move(outside);
    return outcome;
  }
  Result<scanner::WholeFile> read = scanner::ReadStableFile(fd, status, path, 3);
  close(fd);
  if (!read) {
    outcome.State = ReadState::Failed;
    outcome.Problem = read.error().message();
    return outcome;
  }
  // A file that kept changing also counts as Read: its empty text replaces the earlier entry, and
  // KeptChanging tells it from a file that is really empty.
  outcome.Item = scanner::MakeFileItem(relPath, read->Stable ? std::move(read->Bytes) : std::string(), encoding);
  outcome.Item.OutsideLink = std::move(outside);
  outcome.Item.KeptChanging = !read->Stable;
  return outcome;
}

ReadOutcome readSource(const WatchedFolders& folders, const std::string& realRoot, const std::string& relPath,
                       scanner::SourceEncoding encoding, bool readOutsideLinks) {
  // "docs/a/b.md" splits into folder "docs/a" and name "b.md"; "b.md" alone has folder "", the
  // root.
  const size_t slash = relPath.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "" : relPath.substr(0, slash);
  const int folderFd = folders.OpenFolder(folderPath);
  if (folderFd < 0) return ReadOutcome{};
  ReadOutcome outcome = readInFolder(folderFd, relPath.substr(slash == std::string::npos ? 0 : slash + 1), relPath,
                                     folders.FullPath(relPath), realRoot, encoding, readOutsideLinks);
  close(folderFd);
  return outcome;
}

bool under(const std::string& path, const std::string& folder) {
  // The size test keeps the index in range, and the slash test keeps "docs2/a.md" from counting as
  // under "docs". A folder is not under itself.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Copies the names, since files_ is altered before noteGone compares against them.
std::vector<GoneDocument> namesOf(const std::vector<scanner::FileItem>& files) {
  std::vector<GoneDocument> names;
  names.reserve(files.size());
  for (const scanner::FileItem& item : files) names.push_back({item.DocName, item.RelPath});
  return names;
}

}  // namespace

SourceTree::SourceTree(const WatchedFolders& folders, scanner::SourceEncoding encoding, bool readOutsideLinks)
    : folders_(folders), encoding_(encoding), readOutsideLinks_(readOutsideLinks) {
  std::unique_ptr<char, decltype(&free)> real(realpath(folders_.root().c_str(), nullptr), &free);
  // If the root cannot be resolved, the path as given serves for the inside test.
  realRoot_ = real ? real.get() : folders_.root();
}

// Comparing whole strings would put "a.md" before "a/z.md", because '.' sorts before '/'. Here the
// first elements "a" and "a.md" are compared, so "a/z.md" comes first.
bool WalkOrderLess(std::string_view a, std::string_view b) {
  while (true) {
    size_t endA = a.find('/'), endB = b.find('/');
    std::string_view headA = a.substr(0, endA), headB = b.substr(0, endB);
    if (headA != headB) return headA < headB;
    // All elements so far are equal: the path that ends first is less, and two equal paths give
    // false, as sorting requires.
    if (endA == std::string_view::npos || endB == std::string_view::npos)
      return endA == std::string_view::npos && endB != std::string_view::npos;
    a.remove_prefix(endA + 1);
    b.remove_prefix(endB + 1);
  }
}

// The pointer leads into files_, so it must not be kept across a Replace or Apply.
const scanner::FileItem* SourceTree::Find(const std::string& relPath) const {
  // The tree is kept in walk order, so a lookup is a binary search.
  auto at = std::lower_bound(
      files_.begin(), files_.end(), relPath,
      [](const scanner::FileItem& item, const std::string& path) { return WalkOrderLess(item.RelPath, path); });
  return at != files_.end() && at->RelPath == relPath ? &*at : nullptr;
}

void SourceTree::sortInWalkOrder() {
  std::stable_sort(files_.begin(), files_.end(), [](const scanner::FileItem& a, const scanner::FileItem& b) {
    return WalkOrderLess(a.RelPath, b.RelPath);
  });
}

void SourceTree::noteGone(const std::vector<GoneDocument>& before, TreeUpdate& update) const {
  std::set<std::string_view> now;
  for (const scanner::FileItem& item : files_) now.insert(item.DocName);
  std::set<std::string_view> told;
  for (const GoneDocument& old : before) {
    // A document that several old files gave is told once, with the path of the first of them.
    if (!now.contains(old.DocName) && told.insert(old.DocName).second) update.Gone.push_back(old);
  }
}

TreeUpdate SourceTree::Replace(std::vector<scanner::FileItem> scanned) {
  TreeUpdate update;
  const std::vector<GoneDocument> before = namesOf(files_);
  for (const scanner::FileItem& item : scanned) {
    // Find still searches the old tree here; files_ is replaced only after the loop.
    const scanner::FileItem* old = Find(item.RelPath);
    if (old == nullptr || old->RawBytes != item.RawBytes || old->DocName != item.DocName)
      update.Changed.push_back(item.RelPath);
  }
  files_ = std::move(scanned);
  noteGone(before, update);
  return update;
}

TreeUpdate SourceTree::Apply(const ChangeSet& changes) {
  TreeUpdate update;
  const std::vector<GoneDocument> before = namesOf(files_);
  // Gone folders are cleared before files are read, so a folder removed and created again in one
  // burst gets back the files now on disk.
  std::erase_if(files_, [&](const scanner::FileItem& item) {
    for (const std::string& folder : changes.GoneFolders)
      if (under(item.RelPath, folder)) return true;
    return false;
  });
  for (const std::string& relPath : changes.Files) {
    if (exclude_.Matching(relPath)) continue;
    // A plain search, because the erasing and appending in this loop can leave files_ out of walk
    // order until the sort below.
    auto at = std::find_if(files_.begin(), files_.end(),
                           [&](const scanner::FileItem& item) { return item.RelPath == relPath; });
    ReadOutcome read = readSource(folders_, realRoot_, relPath, encoding_, readOutsideLinks_);
    // The earlier entry, if there is one, stays in the tree, so an unreadable file does not make
    // its document look gone.
    if (read.State == ReadState::Failed) {
      update.Unreadable.push_back(relPath + ": " + read.Problem);
      continue;
    }
    if (read.State == ReadState::Missing) {
      if (at != files_.end()) files_.erase(at);
      continue;
    }
    if (at != files_.end())
      *at = std::move(read.Item);
    else
      files_.push_back(std::move(read.Item));
    // Listed even when the bytes are the same as before, unlike in Replace.
    update.Changed.push_back(relPath);
  }
  sortInWalkOrder();
  // The paths came from a set in plain string order, which differs from walk order.
  std::sort(update.Changed.begin(), update.Changed.end(),
            [](const std::string& a, const std::string& b) { return WalkOrderLess(a, b); });
  // Runs once all reads are done, so after a rename the new file's document name is already in the
  // tree.
  noteGone(before, update);
  return update;
}

}  // namespace docferry::watch
