#include "pull/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/file_descriptor.h"
#include "util/whole_file.h"

namespace docferry::pull {
namespace {

std::unexpected<Error> systemFailure(std::string_view what, const std::string& path, int error) {
  return Fail(fmt::format("cannot {} {}: {}", what, path, std::strerror(error)));
}

// Opens the folder `name` inside `parentFd`, creating it when missing. Never through a symbolic
// link: whatever the folder's path turns into meanwhile, the descriptor stays inside the tree.
Result<FileDescriptor> openFolderIn(int parentFd, const std::string& name, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor folder(openat(parentFd, name.c_str(), kFlags));
  if (folder.get() < 0 && errno == ENOENT) {
    if (mkdirat(parentFd, name.c_str(), 0777) != 0 && errno != EEXIST)
      return systemFailure("create the folder", path, errno);
    folder = FileDescriptor(openat(parentFd, name.c_str(), kFlags));
  }
  if (folder.get() >= 0) return folder;
  const int error = errno;
  struct stat status {};
  // With O_NOFOLLOW a link gives ELOOP, or ENOTDIR when O_DIRECTORY is checked first.
  if (error == ELOOP ||
      (error == ENOTDIR && fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)))
    return Fail(fmt::format("{} is a symbolic link; a pull writes only into real folders of the tree", path));
  if (error == ENOTDIR) return Fail(fmt::format("{} is in the way: it is not a folder", path));
  return systemFailure("open the folder", path, error);
}

}  // namespace

Result<void> WriteFileInFolder(const std::string& root, std::string_view relPath, std::string_view bytes,
                               unsigned newFileMode) {
  // Each folder of the path is opened from the one before it, the file is made and renamed inside
  // the last one: checking a path and then writing by it would let a folder swapped for a link
  // in between carry the file out of the tree.
  FileDescriptor folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return systemFailure("open the folder", root, errno);
  std::string path = root;
  size_t start = 0;
  for (size_t slash = relPath.find('/'); slash != std::string_view::npos; slash = relPath.find('/', start)) {
    const std::string name(relPath.substr(start, slash - start));
    path += "/" + name;
    Result<FileDescriptor> child = openFolderIn(folder.get(), name, path);
    if (!child) return std::unexpected(std::move(child.error()));
    folder = std::move(*child);
    start = slash + 1;
  }
  const std::string name(relPath.substr(start));
  path += "/" + name;

  mode_t mode = newFileMode;
  struct stat status {};
  if (fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(status.st_mode))
      return Fail(fmt::format("{} is a symbolic link; a pull does not replace links, so it was left as it is", path));
    if (!S_ISREG(status.st_mode)) return Fail(fmt::format("{} is in the way: it is not a regular file", path));
    mode = status.st_mode & 07777;
  } else if (errno != ENOENT) {
    return systemFailure("check", path, errno);
  }
  if (int error = ReplaceFileWholeAt(folder.get(), name, "." + name + ".pull-XXXXXX", bytes, mode); error != 0)
    return systemFailure("write", path, error);
  return {};
}

}  // namespace docferry::pull
