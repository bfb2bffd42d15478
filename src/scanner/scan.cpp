#include "scanner/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kinds/document_kinds.h"
#include "scanner/link_target.h"
#include "scanner/naming.h"
#include "scanner/stable_read.h"
#include "scanner/system_error.h"
#include "util/cancel.h"
#include "util/file_descriptor.h"

namespace docferry::scanner {
namespace {

// Folders kept open at once, the deepest of the walk; a folder above them is opened again
// through ".." when the walk climbs back to it. Bounds the descriptors however deep the tree.
constexpr size_t kOpenFolders = 32;

// Removes "." and ".." elements and doubled or trailing separators from an absolute path,
// by the text alone (".." at the top stays at the top).
std::string cleanAbsolute(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string clean;
  for (std::string_view element : elements) {
    clean += '/';
    clean += element;
  }
  return clean.empty() ? "/" : clean;
}

// The folder as an absolute clean path; a relative one is taken from the working directory.
Result<std::string> absoluteCleanPath(const std::string& folder) {
  if (folder.starts_with('/')) return cleanAbsolute(folder);
  std::unique_ptr<char, decltype(&free)> workingDir(getcwd(nullptr, 0), &free);
  if (!workingDir) return std::unexpected(SystemError("getcwd", "", errno));
  return cleanAbsolute(std::string(workingDir.get()) + "/" + folder);
}

struct DirEntry {
  std::string Name;
  unsigned char Type;  // a DT_ value
};

unsigned char entryTypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}

// What a special entry is, for -v; nothing for folders, files and links.
const char* specialKind(unsigned char type) {
  switch (type) {
    case DT_FIFO: return "a FIFO";
    case DT_SOCK: return "a socket";
    case DT_CHR: return "a character device";
    case DT_BLK: return "a block device";
    default: return nullptr;
  }
}

// One folder on the walk's stack: its sorted entries and how far the walk has gone in them.
struct Folder {
  std::vector<DirEntry> Entries;
  size_t Next = 0;
  size_t PathLength = 0;  // length of its path below the root
  int Fd = -1;            // -1 while closed (it is not among the deepest kOpenFolders)
  dev_t Device = 0;
  ino_t Inode = 0;
};

// The walk works on directory descriptors and names relative to them (openat, fstatat): the
// kernel never resolves a full path again, and the folder's type comes from readdir itself.
// It keeps its own stack of folders instead of recursing, and one path buffer for all levels,
// so its memory grows with the depth of the tree and its call stack not at all.
class Walker {
 public:
  Walker(std::string root, const ScanOptions& options) : root_(std::move(root)), options_(options) {}
  ~Walker() {
    for (Folder& folder : stack_) {
      if (folder.Fd >= 0) close(folder.Fd);
    }
  }

  Result<std::vector<FileItem>> run() {
    // The folder the user named is always walked: through a symbolic link, and whatever its
    // own name. The rules for hidden folders and links hold for the entries inside it.
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SystemError("open", root_, errno));
    realRoot_ = RealPathOfOpenFile(fd).value_or(root_);
    if (auto pushed = pushFolder(fd, ""); !pushed) return std::unexpected(pushed.error());
    while (!stack_.empty()) {
      // A walk of a large tree takes long enough that Ctrl-C must be able to end it.
      if (CancelRequested()) return Fail("cancelled");
      Folder& folder = stack_.back();
      if (folder.Next == folder.Entries.size()) {
        if (auto popped = popFolder(); !popped) return std::unexpected(popped.error());
        continue;
      }
      const size_t index = folder.Next++;
      path_.resize(folder.PathLength);
      if (!path_.empty()) path_ += '/';
      path_ += folder.Entries[index].Name;
      if (auto visited = visitEntry(folder.Fd, folder.Entries[index]); !visited) return std::unexpected(visited.error());
    }
    return std::move(items_);
  }

 private:
  std::string fullPath(const std::string& relPath) const {
    if (relPath.empty()) return root_;
    return root_.ends_with('/') ? root_ + relPath : root_ + "/" + relPath;
  }

  void skipped(std::string_view why) {
    if (options_.OnSkipped) options_.OnSkipped(path_, why);
  }

  // The entry `entry` of the open folder `dirFd`, whose path below the root is path_.
  Result<void> visitEntry(int dirFd, const DirEntry& entry) {
    unsigned char type = entry.Type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not fill in the type; the status of the entry itself tells it.
      struct stat status;
      if (fstatat(dirFd, entry.Name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(SystemError("lstat", fullPath(path_), errno));
      }
      type = entryTypeOf(status.st_mode);
    }
    if (type != DT_DIR) return visitFile(dirFd, entry.Name, type);
    int childFd = openat(dirFd, entry.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFd < 0) return std::unexpected(SystemError("open", fullPath(path_), errno));
    return pushFolder(childFd, entry.Name);
  }

  // Takes ownership of `fd`, an open folder whose path below the root is path_ ("" for the
  // root, whose `name` is "" too): lists it, and unless it is hidden, puts it on the stack.
  Result<void> pushFolder(int fd, std::string_view name) {
    Result<std::vector<DirEntry>> entries = listFolder(fd);
    // The whole listing comes first: a folder that cannot be listed fails the walk even when
    // it is hidden and would be skipped.
    if (!entries || (name.starts_with('.') && name != ".")) {
      close(fd);
      if (!entries) return std::unexpected(entries.error());
      skipped("hidden folder, passed over with everything in it");
      return {};
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
      int error = errno;
      close(fd);
      return std::unexpected(SystemError("fstat", fullPath(path_), error));
    }
    std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    stack_.push_back(Folder{std::move(*entries), 0, path_.size(), fd, status.st_dev, status.st_ino});
    // Only the deepest folders stay open.
    if (stack_.size() > kOpenFolders) {
      Folder& shallow = stack_[stack_.size() - 1 - kOpenFolders];
      if (shallow.Fd >= 0) {
        close(shallow.Fd);
        shallow.Fd = -1;
      }
    }
    return {};
  }

  // Leaves the deepest folder; its parent is opened again through ".." if it was closed, and
  // must still be the folder the walk came from.
  Result<void> popFolder() {
    Folder done = std::move(stack_.back());
    stack_.pop_back();
    FileDescriptor doneFd(done.Fd);
    if (stack_.empty() || stack_.back().Fd >= 0) return {};
    Folder& parent = stack_.back();
    const std::string parentPath = fullPath(path_.substr(0, parent.PathLength));
    int fd = openat(done.Fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SystemError("open", parentPath, errno));
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_dev != parent.Device || status.st_ino != parent.Inode) {
      close(fd);
      return Fail("folder " + parentPath + " was moved while it was scanned; run again");
    }
    parent.Fd = fd;
    return {};
  }

  Result<std::vector<DirEntry>> listFolder(int fd) {
    // The listing reads through a descriptor of its own, so the folder stays open after it.
    int listFd = dup(fd);
    if (listFd < 0) return std::unexpected(SystemError("fdopendir", fullPath(path_), errno));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listFd), &closedir);
    if (!dir) {
      int error = errno;
      close(listFd);
      return std::unexpected(SystemError("fdopendir", fullPath(path_), error));
    }
    std::vector<DirEntry> entries;
    while (true) {
      errno = 0;
      dirent* entry = readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(SystemError("readdirent", fullPath(path_), errno));
        return entries;
      }
      std::string_view entryName = entry->d_name;
      if (entryName == "." || entryName == "..") continue;
      entries.push_back({std::string(entryName), entry->d_type});
    }
  }

  // `name` is the entry's name inside the folder `dirFd`; its path below the root is path_.
  Result<void> visitFile(int dirFd, const std::string& name, unsigned char type) {
    // Pipes, sockets and devices are not sources; opening one could block or have effects.
    if (const char* kind = specialKind(type)) {
      skipped(std::string(kind) + ", not a regular file");
      return {};
    }
    if (kinds::KindOfPath(path_) == nullptr) {
      if (options_.OnPassedOver) options_.OnPassedOver(path_);
      skipped("not an ObjectScript source type");
      return {};
    }
    if (options_.Exclude) {
      const std::string* glob = options_.Exclude->Matching(path_);
      if (options_.OnlyExcluded && glob == nullptr) return {};
      if (!options_.OnlyExcluded && glob != nullptr) {
        if (options_.OnExcluded) options_.OnExcluded(*glob);
        skipped("excluded by -exclude '" + *glob + "'");
        return {};
      }
    }
    if (type == DT_LNK) {
      struct stat target;
      if (fstatat(dirFd, name.c_str(), &target, 0) == 0) {
        if (const char* kind = specialKind(entryTypeOf(target.st_mode))) {
          skipped(std::string("a link to ") + kind + ", not to a regular file");
          return {};
        }
      }
    }
    const std::string path = fullPath(path_);
    // O_NONBLOCK: should the entry have turned into a pipe meanwhile, the open cannot hang.
    FileDescriptor file(openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(readFailure(path, SystemError("open", path, errno)));
    struct stat status;
    if (fstat(file.get(), &status) != 0) return std::unexpected(readFailure(path, SystemError("fstat", path, errno)));
    if (S_ISDIR(status.st_mode)) return std::unexpected(readFailure(path, SystemError("read", path, EISDIR)));
    if (!S_ISREG(status.st_mode)) {
      skipped("not a regular file");
      return {};
    }
    std::optional<FileItem::LinkTarget> outside;
    if (type == DT_LNK) {
      std::optional<std::string> real = RealPathOfOpenFile(file.get());
      if (!real || !IsInsideFolder(*real, realRoot_)) {
        outside = FileItem::LinkTarget{LinkText(dirFd, name), real.value_or("an unknown place")};
      }
    }
    if (outside && !options_.ReadOutsideLinks) {
      FileItem item = MakeFileItem(path_, "", options_.Encoding);
      item.OutsideLink = std::move(outside);
      items_.push_back(std::move(item));
      return {};
    }
    Result<WholeFile> read = ReadStableFile(file.get(), status, path, options_.ReadAttempts);
    if (!read) return std::unexpected(readFailure(path, read.error()));
    FileItem item = MakeFileItem(path_, read->Stable ? std::move(read->Bytes) : std::string(), options_.Encoding);
    item.OutsideLink = std::move(outside);
    item.KeptChanging = !read->Stable;
    items_.push_back(std::move(item));
    if (options_.OnFound) options_.OnFound();
    return {};
  }

  static Error readFailure(const std::string& path, Error cause) {
    return Error::Wrap("failed to read file " + path, std::move(cause));
  }

  std::string root_;
  std::string realRoot_;
  const ScanOptions& options_;
  std::vector<Folder> stack_;
  std::string path_;  // the current entry's path below the root
  std::vector<FileItem> items_;
};

}  // namespace

Result<std::vector<FileItem>> ScanLocalDirectory(const std::string& folder, const ScanOptions& options) {
  Result<std::string> root = absoluteCleanPath(folder);
  if (!root) return Fail("failed to get absolute path", root.error());
  struct stat status;
  if (stat(root->c_str(), &status) != 0) {
    return Fail("invalid directory path " + *root, SystemError("stat", *root, errno));
  }
  if (!S_ISDIR(status.st_mode)) return Fail("path " + *root + " is not a directory");
  return Walker(std::move(*root), options).run();
}

Result<std::vector<FileItem>> ScanLocalDirectory(const std::string& folder, SourceEncoding encoding,
                                                 const FileFound& onFound) {
  ScanOptions options;
  options.Encoding = encoding;
  options.OnFound = onFound;
  return ScanLocalDirectory(folder, options);
}

}  // namespace docferry::scanner
