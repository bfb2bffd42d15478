#include "watch/source_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace docferry::watch {
namespace {

enum class ReadState { Read, Missing, Failed };

struct ReadOutcome {
  ReadState state = ReadState::Missing;
  std::string bytes;
  std::string problem;
};

// Follows a symbolic link as the scan does; anything but a regular file (a folder, a pipe, a
// dangling link) counts as not there.
ReadOutcome readSource(const std::string& path) {
  ReadOutcome outcome;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return outcome;
    outcome.state = ReadState::Failed;
    outcome.problem = std::strerror(errno);
    return outcome;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return outcome;
  }
  outcome.bytes.resize(static_cast<size_t>(status.st_size));
  size_t filled = 0;
  char more[8192];
  while (true) {
    ssize_t got = filled < outcome.bytes.size() ? read(fd, outcome.bytes.data() + filled, outcome.bytes.size() - filled)
                                                : read(fd, more, sizeof more);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      outcome.state = ReadState::Failed;
      outcome.problem = std::strerror(errno);
      break;
    }
    if (got == 0) break;
    if (filled < outcome.bytes.size())
      filled += static_cast<size_t>(got);
    else
      outcome.bytes.append(more, static_cast<size_t>(got)), filled = outcome.bytes.size();
  }
  close(fd);
  if (outcome.state != ReadState::Failed) {
    outcome.bytes.resize(filled);
    outcome.state = ReadState::Read;
  }
  return outcome;
}

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::vector<GoneDocument> namesOf(const std::vector<scanner::FileItem>& files) {
  std::vector<GoneDocument> names;
  names.reserve(files.size());
  for (const scanner::FileItem& item : files) names.push_back({item.DocName, item.RelPath});
  return names;
}

}  // namespace

bool WalkOrderLess(std::string_view a, std::string_view b) {
  while (true) {
    size_t endA = a.find('/'), endB = b.find('/');
    std::string_view headA = a.substr(0, endA), headB = b.substr(0, endB);
    if (headA != headB) return headA < headB;
    if (endA == std::string_view::npos || endB == std::string_view::npos)
      return endA == std::string_view::npos && endB != std::string_view::npos;
    a.remove_prefix(endA + 1);
    b.remove_prefix(endB + 1);
  }
}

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
    if (!now.contains(old.DocName) && told.insert(old.DocName).second) update.gone.push_back(old);
  }
}

TreeUpdate SourceTree::Replace(std::vector<scanner::FileItem> scanned) {
  TreeUpdate update;
  const std::vector<GoneDocument> before = namesOf(files_);
  for (const scanner::FileItem& item : scanned) {
    const scanner::FileItem* old = Find(item.RelPath);
    if (old == nullptr || old->RawBytes != item.RawBytes || old->DocName != item.DocName)
      update.changed.push_back(item.RelPath);
  }
  files_ = std::move(scanned);
  noteGone(before, update);
  return update;
}

TreeUpdate SourceTree::Apply(const ChangeSet& changes) {
  TreeUpdate update;
  const std::vector<GoneDocument> before = namesOf(files_);
  std::erase_if(files_, [&](const scanner::FileItem& item) {
    for (const std::string& folder : changes.goneFolders)
      if (under(item.RelPath, folder)) return true;
    return false;
  });
  for (const std::string& relPath : changes.files) {
    auto at = std::find_if(files_.begin(), files_.end(),
                           [&](const scanner::FileItem& item) { return item.RelPath == relPath; });
    ReadOutcome read = readSource(root_ + "/" + relPath);
    if (read.state == ReadState::Failed) {
      update.unreadable.push_back(relPath + ": " + read.problem);
      continue;
    }
    if (read.state == ReadState::Missing) {
      if (at != files_.end()) files_.erase(at);
      continue;
    }
    scanner::FileItem item = scanner::MakeFileItem(relPath, std::move(read.bytes), encoding_);
    if (at != files_.end())
      *at = std::move(item);
    else
      files_.push_back(std::move(item));
    update.changed.push_back(relPath);
  }
  sortInWalkOrder();
  std::sort(update.changed.begin(), update.changed.end(),
            [](const std::string& a, const std::string& b) { return WalkOrderLess(a, b); });
  noteGone(before, update);
  return update;
}

}  // namespace docferry::watch
