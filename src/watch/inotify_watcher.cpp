#include "watch/inotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "kinds/document_kinds.h"

namespace docferry::watch {
namespace {

// Writes in place (close after writing), creation, deletion and both halves of a rename cover
// every way an editor saves. IN_MODIFY is left out: a write is seen when the file is closed.
constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool isHidden(std::string_view name) { return name.starts_with('.'); }

std::string join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

std::string readSetting(const char* path) {
  std::ifstream in(path);
  std::string value;
  if (!(in >> value)) return "unknown";
  return value;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string WatchLimitMessage(const std::string& folder) {
  return fmt::format(
      "cannot watch {}: the system's limit of inotify watches is reached (fs.inotify.max_user_watches = {}). "
      "Raise it, for example with: sudo sysctl fs.inotify.max_user_watches=524288 (add the setting to "
      "/etc/sysctl.conf to keep it), or watch a narrower folder",
      folder, readSetting("/proc/sys/fs/inotify/max_user_watches"));
}

InotifyWatcher::InotifyWatcher(std::string root, size_t maxWatches)
    : root_(std::move(root)), watched_(root_), maxWatches_(maxWatches) {}

InotifyWatcher::~InotifyWatcher() {
  if (fd_ >= 0) close(fd_);
}

std::string InotifyWatcher::fullPath(const std::string& relPath) const {
  return relPath.empty() ? root_ : root_ + "/" + relPath;
}

Result<void> InotifyWatcher::Start() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    if (errno == EMFILE) {
      return Fail(
          fmt::format("cannot watch {}: the system's limit of inotify instances is reached "
                      "(fs.inotify.max_user_instances = {}). Raise it with sudo sysctl "
                      "fs.inotify.max_user_instances=1024, or end other programs that watch files",
                      root_, readSetting("/proc/sys/fs/inotify/max_user_instances")));
    }
    return Fail(fmt::format("cannot watch {}: inotify: {}", root_, std::strerror(errno)));
  }
  if (auto opened = watched_.OpenRoot(); !opened) return opened;
  return watchTree("", nullptr);
}

Result<void> InotifyWatcher::addWatch(const std::string& relPath, int folderFd) {
  const std::string path = fullPath(relPath);
  if (maxWatches_ > 0 && folders_.size() >= maxWatches_) return Fail(WatchLimitMessage(path));
  // The watch is added through the open folder, whatever the length of its path; that name is
  // a link to the folder itself, so it is followed (the folder was opened without following one).
  const std::string byDescriptor = fmt::format("/proc/self/fd/{}", folderFd);
  int wd = inotify_add_watch(fd_, byDescriptor.c_str(), kFolderEvents & ~IN_DONT_FOLLOW);
  if (wd < 0) {
    if (errno == ENOSPC) return Fail(WatchLimitMessage(path));
    return Fail(fmt::format("cannot watch {}: {}", path, std::strerror(errno)));
  }
  folders_[wd] = relPath;
  watched_.Enter(relPath, folderFd);
  return {};
}

namespace {

std::string parentOf(const std::string& relPath) {
  size_t slash = relPath.rfind('/');
  return slash == std::string::npos ? "" : relPath.substr(0, slash);
}

std::string nameOf(const std::string& relPath) { return relPath.substr(relPath.rfind('/') + 1); }

}  // namespace

Result<void> InotifyWatcher::watchTree(const std::string& relPath, ChangeSet* changes) {
  // Depth first without recursion; the folder just listed stays open, so that a chain of
  // folders is opened each from its parent rather than from the root every time.
  std::vector<std::string> toVisit{relPath};
  std::string lastPath;
  int lastFd = -1;
  auto openFolder = [&](const std::string& folder) {
    if (folder.empty()) return watched_.OpenFolder("");
    const std::string parent = parentOf(folder);
    int parentFd = lastFd >= 0 && parent == lastPath ? fcntl(lastFd, F_DUPFD_CLOEXEC, 0) : watched_.OpenFolder(parent);
    if (parentFd < 0) return -1;
    int fd = WatchedFolders::OpenChild(parentFd, nameOf(folder));
    close(parentFd);
    return fd;
  };
  Result<void> outcome;
  while (!toVisit.empty() && outcome) {
    const std::string folder = std::move(toVisit.back());
    toVisit.pop_back();
    // Gone (or turned into a link) before it could be watched: its own events tell the rest.
    int fd = openFolder(folder);
    if (fd < 0) continue;
    if (lastFd >= 0) close(lastFd);
    lastFd = fd;
    lastPath = folder;
    // The watch comes before the listing, so a file created in between is seen one way or the other.
    outcome = addWatch(folder, fd);
    if (!outcome) break;
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0)));
    if (!dir) continue;
    std::vector<std::string> subfolders;
    while (dirent* entry = readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat status;
        if (fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        if (!isHidden(name)) subfolders.push_back(join(folder, name));
      } else if (changes != nullptr && !isHidden(name)) {
        std::string path = join(folder, name);
        if (kinds::KindOfPath(path) != nullptr) changes->Files.insert(std::move(path));
      }
    }
    // The first subfolder is visited next, straight from this one.
    toVisit.insert(toVisit.end(), subfolders.rbegin(), subfolders.rend());
  }
  if (lastFd >= 0) close(lastFd);
  return outcome;
}

void InotifyWatcher::dropTree(const std::string& relPath) {
  watched_.Leave(relPath);
  for (auto it = folders_.begin(); it != folders_.end();) {
    const std::string& folder = it->second;
    if (folder == relPath ||
        (folder.size() > relPath.size() && folder.starts_with(relPath) && folder[relPath.size()] == '/')) {
      inotify_rm_watch(fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<bool> InotifyWatcher::Collect(ChangeSet& changes) {
  alignas(inotify_event) char buffer[64 * 1024];
  bool relevant = false;
  while (true) {
    ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return relevant;
    if (got < 0) return Fail(fmt::format("reading the changes under {}: {}", root_, std::strerror(errno)));
    if (got == 0) return relevant;
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        changes.Rescan = true;
        relevant = true;
        continue;
      }
      auto folder = folders_.find(event->wd);
      if (folder == folders_.end()) continue;  // a folder dropped a moment ago
      const std::string folderPath = folder->second;
      if (event->mask & IN_IGNORED) {
        folders_.erase(folder);
        continue;
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (folderPath.empty()) return Fail(fmt::format("the watched folder {} was removed or moved away", root_));
        continue;  // its parent reports the same as a folder gone
      }
      if (event->len == 0) continue;
      std::string_view name = event->name;
      if (isHidden(name)) continue;  // hidden folders are not entered; editors keep locks and temporaries there
      const std::string path = join(folderPath, name);
      if (event->mask & IN_ISDIR) {
        if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
          dropTree(path);
          changes.GoneFolders.insert(path);
          relevant = true;
        } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          if (auto watched = watchTree(path, &changes); !watched) return std::unexpected(watched.error());
          relevant = true;
        }
        continue;
      }
      if (kinds::KindOfPath(path) == nullptr) continue;  // swap, backup and temporary files
      changes.Files.insert(path);
      relevant = true;
    }
  }
}

}  // namespace docferry::watch
