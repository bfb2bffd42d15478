// Follows a source folder with Linux inotify: one watch on every folder the scan would enter
// (hidden folders are left out, as the scan leaves them out), a watch added for every folder
// created or moved in later and dropped for every folder removed or moved away. Events are
// boiled down to the paths worth looking at again; what they now hold is read by the caller.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "util/error.h"
#include "watch/watched_folders.h"

namespace docferry::watch {

// What happened below the watched folder since the last collection, as paths relative to it
// ("/" separated). A path in `files` may have been written, created, renamed in or away, or
// deleted: the caller looks at the disk to tell which.
struct ChangeSet {
  std::set<std::string> Files;        // supported files that may have changed
  std::set<std::string> GoneFolders;  // folders deleted or moved away, with all they held
  bool Rescan = false;                // the kernel dropped events (its queue overflowed): read the whole tree again

  bool empty() const { return Files.empty() && GoneFolders.empty() && !Rescan; }
  void clear() { *this = ChangeSet{}; }
};

class InotifyWatcher {
 public:
  // `maxWatches` 0: as many as the system allows; tests set a small number to meet the limit.
  explicit InotifyWatcher(std::string root, size_t maxWatches = 0);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches the root and every folder below it that the scan enters. Fails when inotify is not
  // available or the system's watch limit is reached: a watch with part of the tree unwatched
  // would miss saves silently, so there is no partial success.
  Result<void> Start();

  // Readable when events are waiting (for poll).
  int fd() const { return fd_; }

  // Reads the events waiting now, without blocking, and adds what they mean to `changes`.
  // Folders that appeared are watched at once and their supported files listed in `changes`.
  // True when anything worth a cycle was added. Fails when the root itself went away or a new
  // folder could not be watched.
  Result<bool> Collect(ChangeSet& changes);

  size_t watchCount() const { return folders_.size(); }

  // The folders watched now, through which the files of a cycle are read.
  const WatchedFolders& watched() const { return watched_; }

 private:
  // Watches `relPath` ("" for the root) and every folder below it; files found are added to
  // `changes` when given. The folders are opened by descriptor, one name at a time, so no
  // depth of folders makes a path too long.
  Result<void> watchTree(const std::string& relPath, ChangeSet* changes);
  Result<void> addWatch(const std::string& relPath, int folderFd);
  void dropTree(const std::string& relPath);
  std::string fullPath(const std::string& relPath) const;

  const std::string root_;
  WatchedFolders watched_;
  const size_t maxWatches_;
  int fd_ = -1;
  std::map<int, std::string> folders_;  // watch descriptor to folder path ("" for the root)
};

// The message for a reached watch limit, naming the sysctl that raises it and its value now.
std::string WatchLimitMessage(const std::string& folder);

}  // namespace docferry::watch
