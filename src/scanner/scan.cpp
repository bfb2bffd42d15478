#include "scanner/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "scanner/naming.h"

namespace docferry::scanner {
namespace {

// A failed system call as "<operation> <path>: <reason>", the reason in lower case the way
// such messages read inside a longer one ("open /src/a.cls: permission denied").
Error systemError(std::string_view operation, const std::string& path, int error) {
  const char* description = strerrordesc_np(error);
  std::string reason = description ? description : "error " + std::to_string(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + ('a' - 'A'));
  std::string message(operation);
  if (!path.empty()) message += " " + path;
  return Error(message + ": " + reason);
}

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
  if (!workingDir) return std::unexpected(systemError("getcwd", "", errno));
  return cleanAbsolute(std::string(workingDir.get()) + "/" + folder);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

struct DirEntry {
  std::string name;
  unsigned char type;  // a DT_ value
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

bool isSpecialType(unsigned char type) {
  return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// Reads an open file to its end. `expectedSize` (from fstat) sizes the buffer so that a file
// is normally read with one call, into a string of exactly its size.
Result<std::string> readToEnd(int fd, size_t expectedSize, const std::string& path) {
  std::string bytes(expectedSize, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(systemError("read", path, errno));
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled < expectedSize) {
    bytes.resize(filled);
    return bytes;
  }
  // The file may have grown since fstat, or report no size at all (as /proc files do).
  char more[8192];
  while (true) {
    ssize_t got = read(fd, more, sizeof more);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(systemError("read", path, errno));
    if (got == 0) return bytes;
    bytes.append(more, static_cast<size_t>(got));
  }
}

// The walk works on directory descriptors and names relative to them (openat, fstatat): the
// kernel never resolves a full path again, and the folder's type comes from readdir itself.
class Walker {
 public:
  Walker(std::string root, SourceEncoding encoding, const FileFound& onFound)
      : root_(std::move(root)), encoding_(encoding), onFound_(onFound) {}

  Result<std::vector<FileItem>> run() {
    // The folder the user named is always walked: through a symbolic link, and whatever its
    // own name. The rules for hidden folders and links hold for the entries inside it.
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(systemError("open", root_, errno));
    if (auto walked = visitFolder(fd, "", ""); !walked) return std::unexpected(walked.error());
    return std::move(items_);
  }

 private:
  std::string fullPath(const std::string& relPath) const { return relPath.empty() ? root_ : joinPath(root_, relPath); }

  // Takes ownership of `fd`, an open folder. `relPath` is the folder's path below the root
  // ("" for the root itself, whose `name` is "" too).
  Result<void> visitFolder(int fd, std::string_view name, const std::string& relPath) {
    OpenDir dir(fdopendir(fd));
    if (!dir) {
      int error = errno;
      close(fd);
      return std::unexpected(systemError("fdopendir", fullPath(relPath), error));
    }
    // The whole listing comes first: a folder that cannot be listed fails the walk even when
    // it is hidden and would be skipped.
    std::vector<DirEntry> entries;
    while (true) {
      errno = 0;
      dirent* entry = readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(systemError("readdirent", fullPath(relPath), errno));
        break;
      }
      std::string_view entryName = entry->d_name;
      if (entryName == "." || entryName == "..") continue;
      entries.push_back({std::string(entryName), entry->d_type});
    }
    if (name.starts_with('.') && name != ".") return {};
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    int dirFd = dirfd(dir.get());
    std::string childPath;
    for (DirEntry& entry : entries) {
      childPath.assign(relPath);
      if (!childPath.empty()) childPath += '/';
      childPath += entry.name;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        // Some file systems do not fill in the type; the status of the entry itself tells it.
        struct stat status;
        if (fstatat(dirFd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::unexpected(systemError("lstat", fullPath(childPath), errno));
        }
        type = entryTypeOf(status.st_mode);
      }
      if (type != DT_DIR) {
        if (auto read = visitFile(dirFd, entry.name, childPath, type); !read) return read;
        continue;
      }
      int childFd = openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd < 0) return std::unexpected(systemError("open", fullPath(childPath), errno));
      if (auto walked = visitFolder(childFd, entry.name, childPath); !walked) return walked;
    }
    return {};
  }

  // `name` is the entry's name inside the folder `dirFd` (or a full path with AT_FDCWD).
  Result<void> visitFile(int dirFd, const std::string& name, const std::string& relPath, unsigned char type) {
    if (!IsSupportedFile(name)) return {};
    // Pipes, sockets and devices are not sources; opening one could block or have effects.
    if (isSpecialType(type)) return {};
    if (type == DT_LNK) {
      struct stat target;
      if (fstatat(dirFd, name.c_str(), &target, 0) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
        return {};
      }
    }
    std::string path = fullPath(relPath);
    // O_NONBLOCK: should the entry have turned into a pipe meanwhile, the open cannot hang.
    FileDescriptor file(openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(readFailure(path, systemError("open", path, errno)));
    struct stat status;
    if (fstat(file.get(), &status) != 0) return std::unexpected(readFailure(path, systemError("fstat", path, errno)));
    if (S_ISDIR(status.st_mode)) return std::unexpected(readFailure(path, systemError("read", path, EISDIR)));
    if (!S_ISREG(status.st_mode)) return {};
    Result<std::string> bytes = readToEnd(file.get(), static_cast<size_t>(status.st_size), path);
    if (!bytes) return std::unexpected(readFailure(path, bytes.error()));
    items_.push_back(MakeFileItem(relPath, std::move(*bytes), encoding_));
    if (onFound_) onFound_();
    return {};
  }

  static Error readFailure(const std::string& path, Error cause) {
    return Error::Wrap("failed to read file " + path, std::move(cause));
  }

  std::string root_;
  SourceEncoding encoding_;
  const FileFound& onFound_;
  std::vector<FileItem> items_;
};

}  // namespace

Result<std::vector<FileItem>> ScanLocalDirectory(const std::string& folder, SourceEncoding encoding,
                                                 const FileFound& onFound) {
  Result<std::string> root = absoluteCleanPath(folder);
  if (!root) return Fail("failed to get absolute path", root.error());
  struct stat status;
  if (stat(root->c_str(), &status) != 0) {
    return Fail("invalid directory path " + *root, systemError("stat", *root, errno));
  }
  if (!S_ISDIR(status.st_mode)) return Fail("path " + *root + " is not a directory");
  return Walker(std::move(*root), encoding, onFound).run();
}

}  // namespace docferry::scanner
