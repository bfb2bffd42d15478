#include "pull/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/whole_file.h"

namespace docferry::pull {
namespace {

std::unexpected<Error> systemFailure(std::string_view what, const std::string& path, int error) {
  return Fail(fmt::format("cannot {} {}: {}", what, path, std::strerror(error)));
}

// Makes sure every folder of `relPath` below `root` exists and is a real folder, not a link.
Result<void> makeFolders(const std::string& root, std::string_view relPath) {
  std::string path = root;
  size_t start = 0;
  while (true) {
    size_t slash = relPath.find('/', start);
    if (slash == std::string_view::npos) return {};
    path += '/';
    path += relPath.substr(start, slash - start);
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) return systemFailure("check the folder", path, errno);
      if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return systemFailure("create the folder", path, errno);
      if (lstat(path.c_str(), &status) != 0) return systemFailure("check the folder", path, errno);
    }
    if (S_ISLNK(status.st_mode))
      return Fail(fmt::format("{} is a symbolic link; a pull writes only into real folders of the tree", path));
    if (!S_ISDIR(status.st_mode)) return Fail(fmt::format("{} is in the way: it is not a folder", path));
    start = slash + 1;
  }
}

}  // namespace

Result<void> WriteFileInFolder(const std::string& root, std::string_view relPath, std::string_view bytes,
                               unsigned newFileMode) {
  if (auto folders = makeFolders(root, relPath); !folders) return folders;
  const std::string path = root + "/" + std::string(relPath);
  mode_t mode = newFileMode;
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode))
      return Fail(fmt::format("{} is a symbolic link; a pull does not replace links, so it was left as it is", path));
    if (!S_ISREG(status.st_mode)) return Fail(fmt::format("{} is in the way: it is not a regular file", path));
    mode = status.st_mode & 07777;
  } else if (errno != ENOENT) {
    return systemFailure("check", path, errno);
  }

  const size_t slash = path.rfind('/');
  std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".pull-XXXXXX";
  if (int error = ReplaceFileWhole(path, std::move(temporary), bytes, mode); error != 0)
    return systemFailure("write", path, error);
  return {};
}

}  // namespace docferry::pull
