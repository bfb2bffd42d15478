#include "app/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace docferry::app {
namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string systemMessage(int error) { return std::strerror(error); }

}  // namespace

Result<void> CheckOutputPath(const std::string& path, std::string_view what) {
  if (path.empty()) return Fail(fmt::format("the {} needs a file name", what));
  const std::string folder = folderOf(path);
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) {
    return Fail(fmt::format("cannot write the {} to {}: folder {}: {}", what, path, folder, systemMessage(errno)));
  }
  if (!S_ISDIR(status.st_mode)) return Fail(fmt::format("cannot write the {} to {}: {} is not a folder", what, path, folder));
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("cannot write the {} to {}: folder {}: {}", what, path, folder, systemMessage(errno)));
  }
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return Fail(fmt::format("cannot write the {} to {}: it is a folder; name a file", what, path));
  }
  return {};
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view text, std::string_view what) {
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return Fail(fmt::format("cannot write the {} to {}: {}", what, path, systemMessage(errno)));
  // mkstemp makes the file private; these files hold no secret, so it gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  auto failed = [&](int error) {
    close(fd);
    unlink(temporary.c_str());
    return Fail(fmt::format("cannot write the {} to {}: {}", what, path, systemMessage(error)));
  };
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return failed(errno);
  if (close(fd) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return Fail(fmt::format("cannot write the {} to {}: {}", what, path, systemMessage(error)));
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return Fail(fmt::format("cannot write the {} to {}: {}", what, path, systemMessage(error)));
  }
  return {};
}

}  // namespace docferry::app
