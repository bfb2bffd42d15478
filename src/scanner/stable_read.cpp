#include "scanner/stable_read.h"

#include <unistd.h>

#include <cerrno>

#include "scanner/system_error.h"

namespace docferry::scanner {
namespace {

// Reads an open file: its `expectedSize` bytes (from fstat), or to its end when it reports no
// size. The buffer is sized so that a file is normally read with one call, into a string of
// exactly its size.
Result<std::string> readToEnd(int fd, size_t expectedSize, const std::string& path) {
  std::string bytes(expectedSize, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(SystemError("read", path, errno));
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled < expectedSize) {
    bytes.resize(filled);
    return bytes;
  }
  // A file that grew since its fstat shows it in the fstat after the read, which the caller
  // compares: no read past the size is needed to find out.
  if (expectedSize > 0) return bytes;
  // The file reports no size at all (as /proc files do).
  char more[8192];
  while (true) {
    ssize_t got = read(fd, more, sizeof more);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(SystemError("read", path, errno));
    if (got == 0) return bytes;
    bytes.append(more, static_cast<size_t>(got));
  }
}

bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Result<WholeFile> ReadStableFile(int fd, struct stat status, const std::string& path, int attempts) {
  WholeFile file;
  for (int attempt = 1;; ++attempt) {
    Result<std::string> bytes = readToEnd(fd, static_cast<size_t>(status.st_size), path);
    if (!bytes) return std::unexpected(bytes.error());
    struct stat after {};
    if (fstat(fd, &after) != 0) return std::unexpected(SystemError("fstat", path, errno));
    // A file that reports no size (as /proc files do) can only be judged by its times.
    const bool wholeRead = status.st_size == 0 || bytes->size() == static_cast<size_t>(status.st_size);
    if (sameVersion(status, after) && wholeRead) {
      file.Bytes = std::move(*bytes);
      return file;
    }
    if (attempt >= attempts) {
      file.Stable = false;
      return file;
    }
    status = after;
    if (lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(SystemError("lseek", path, errno));
  }
}

}  // namespace docferry::scanner
