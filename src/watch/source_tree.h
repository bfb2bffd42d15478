// The watched folder as it is now: one FileItem per supported file, in the scan's walk order,
// kept between cycles so that a cycle reads again only the files that changed, while the
// checks before upload still see the whole tree.
#pragma once

#include <string>
#include <vector>

#include "scanner/exclude.h"
#include "scanner/file_item.h"
#include "watch/inotify_watcher.h"
#include "watch/watched_folders.h"

namespace docferry::watch {

// A document the tree no longer gives: its file was removed or renamed away, or now declares
// another class.
struct GoneDocument {
  std::string DocName;
  std::string RelPath;  // the file that gave it
};

struct TreeUpdate {
  std::vector<std::string> Changed;     // files read again (new or written), by relative path
  std::vector<GoneDocument> Gone;       // in the order of the old tree
  std::vector<std::string> Unreadable;  // "PATH: reason", for files that could not be read
};

class SourceTree {
 public:
  // `readOutsideLinks`: read links that lead out of the folder, as -allow-outside-links asks.
  // Files are read through `folders` (the watch's), which must outlive the tree.
  SourceTree(const WatchedFolders& folders, scanner::SourceEncoding encoding, bool readOutsideLinks = false);

  // Changes to files that -exclude leaves out are not looked at.
  void LeaveOut(scanner::ExcludeRules rules) { exclude_ = std::move(rules); }

  const std::vector<scanner::FileItem>& files() const { return files_; }
  const scanner::FileItem* Find(const std::string& relPath) const;

  // Takes a whole scan as the tree (the first one, or a rescan after the kernel dropped
  // events); every file that is new or differs from what the tree held counts as changed.
  TreeUpdate Replace(std::vector<scanner::FileItem> scanned);

  // Looks at the paths in `changes` on disk and updates the tree: files that exist are read
  // and named again, the others (and everything under a gone folder) leave it.
  TreeUpdate Apply(const ChangeSet& changes);

 private:
  // Documents that `before` gave and the tree gives no more.
  void noteGone(const std::vector<GoneDocument>& before, TreeUpdate& update) const;
  void sortInWalkOrder();

  const WatchedFolders& folders_;
  std::string realRoot_;  // every link resolved, to tell links that lead out of it
  scanner::SourceEncoding encoding_;
  bool readOutsideLinks_;
  std::vector<scanner::FileItem> files_;
  scanner::ExcludeRules exclude_;
};

// True when `a` comes before `b` in the scan's walk order (names compared byte by byte, one
// path element at a time, so a folder's files come at the place of the folder's name).
bool WalkOrderLess(std::string_view a, std::string_view b);

}  // namespace docferry::watch
