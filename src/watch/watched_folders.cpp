/*
 * Maps relative paths to the device and inode of each entered folder, and reopens folders from a
 * root descriptor held until destruction. OpenRoot has to succeed first, because OpenFolder starts
 * from that descriptor and compares each step with what Enter recorded.
 */
#include "watch/watched_folders.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace docferry::watch {

WatchedFolders::WatchedFolders(std::string root) : root_(std::move(root)) {}

WatchedFolders::~WatchedFolders() {
  if (rootFd_ >= 0) close(rootFd_);
}

std::string WatchedFolders::FullPath(const std::string& relPath) const {
  return relPath.empty() ? root_ : root_ + "/" + relPath;
}

Result<void> WatchedFolders::OpenRoot() {
  rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd_ < 0) return Fail(fmt::format("cannot watch {}: {}", root_, std::strerror(errno)));
  Enter("", rootFd_);
  return {};
}

// The caller owns the descriptor and closes it; a link or a missing folder gives -1.
int WatchedFolders::OpenChild(int parentFd, const std::string& name) {
  return openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool WatchedFolders::isEntered(const std::string& relPath, int fd) const {
  auto known = entered_.find(relPath);
  struct stat status {};
  return known != entered_.end() && fstat(fd, &status) == 0 && status.st_dev == known->second.Device &&
         status.st_ino == known->second.Inode;
}

int WatchedFolders::OpenFolder(const std::string& relPath) const {
  if (rootFd_ < 0) return -1;
  // A duplicate, so the loop can close each parent and the caller can close the result while
  // rootFd_ stays open.
  int fd = fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
  size_t start = 0;
  while (fd >= 0 && start < relPath.size()) {
    size_t slash = relPath.find('/', start);
    if (slash == std::string::npos) slash = relPath.size();
    int child = OpenChild(fd, relPath.substr(start, slash - start));
    close(fd);
    fd = child;
    // For "a/b" the first turn checks "a" and the second "a/b"; the empty path skips the loop and
    // yields the root.
    if (fd >= 0 && !isEntered(relPath.substr(0, slash), fd)) {
      close(fd);
      fd = -1;
    }
    start = slash + 1;
  }
  return fd;
}

void WatchedFolders::Enter(const std::string& relPath, int fd) {
  struct stat status {};
  if (fstat(fd, &status) == 0) entered_[relPath] = Identity{status.st_dev, status.st_ino};
}

void WatchedFolders::Leave(const std::string& relPath) {
  if (relPath.empty()) {
    entered_.clear();
    return;
  }
  entered_.erase(relPath);
  // Everything below sorts right after "relPath/" and before "relPath0" ('0' follows '/').
  auto from = entered_.lower_bound(relPath + "/");
  // Leaving "src" removes "src/app" but keeps "src-old", which sorts before "src/", and "src0",
  // where the range ends.
  auto to = entered_.lower_bound(relPath + "0");
  entered_.erase(from, to);
}

}  // namespace docferry::watch
