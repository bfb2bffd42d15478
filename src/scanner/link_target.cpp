#include "scanner/link_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace docferry::scanner {
namespace {

// readlink into a growing buffer: paths deep in a tree can pass PATH_MAX.
std::optional<std::string> readLinkAt(int dirFd, const char* name) {
  std::vector<char> buffer(4096);
  while (true) {
    ssize_t length = readlinkat(dirFd, name, buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    if (buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::optional<std::string> RealPathOfOpenFile(int fd) {
  // The kernel names the file an open descriptor refers to, so the file checked is the file
  // read, whatever happens to the link meanwhile.
  std::string procLink = "/proc/self/fd/" + std::to_string(fd);
  std::optional<std::string> path = readLinkAt(AT_FDCWD, procLink.c_str());
  if (!path || !path->starts_with('/')) return std::nullopt;
  return path;
}

bool IsInsideFolder(const std::string& realPath, const std::string& realFolder) {
  if (realFolder == "/") return true;
  return realPath.size() > realFolder.size() && realPath.starts_with(realFolder) && realPath[realFolder.size()] == '/';
}

std::string LinkText(int dirFd, const std::string& name) { return readLinkAt(dirFd, name.c_str()).value_or("?"); }

}  // namespace docferry::scanner
