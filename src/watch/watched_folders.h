// The watched folder and every folder below it that the watch entered, each known by its device
// and inode. What the watch reads is opened through them, one name at a time and without
// following links, so a folder swapped for a link (as a checkout of another branch can do) or a
// -dir link pointed elsewhere is never read through: to the watch such a folder is gone.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "util/error.h"

namespace docferry::watch {

class WatchedFolders {
 public:
  explicit WatchedFolders(std::string root);
  ~WatchedFolders();
  WatchedFolders(const WatchedFolders&) = delete;
  WatchedFolders& operator=(const WatchedFolders&) = delete;

  // Opens the root, through a symbolic link as the scan does, and keeps it open for the session.
  Result<void> OpenRoot();

  const std::string& root() const { return root_; }
  std::string FullPath(const std::string& relPath) const;

  // A new descriptor of the entered folder at `relPath` ("" for the root), opened from the
  // root one name at a time, every folder on the way checked to be the one entered; -1 when it
  // is gone, is a link now, or is another folder than the one entered.
  int OpenFolder(const std::string& relPath) const;
  // Opens the folder `name` inside the open folder `parentFd` without following a link.
  static int OpenChild(int parentFd, const std::string& name);

  // Records the open folder `fd` as the one at `relPath`.
  void Enter(const std::string& relPath, int fd);
  // Forgets the folder at `relPath` and every folder below it.
  void Leave(const std::string& relPath);

 private:
  struct Identity {
    dev_t Device = 0;
    ino_t Inode = 0;
  };
  bool isEntered(const std::string& relPath, int fd) const;

  const std::string root_;
  int rootFd_ = -1;
  std::map<std::string, Identity> entered_;  // relative path ("" for the root) to identity
};

}  // namespace docferry::watch
