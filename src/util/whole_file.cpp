/*
 * Replaces a file by filling a temporary one and renaming it over the name as the last step.
 * ReplaceFileWhole hands its work to ReplaceFileWholeAt with AT_FDCWD, so relative paths start at
 * the current folder. Once the temporary file exists, each failing step removes it and returns
 * that step's errno.
 */
#include "util/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string_view>

namespace docferry {

namespace {

// mkstemp inside a folder descriptor: the trailing XXXXXX of `temporary` become random letters
// until a name is free. The file is private, like mkstemp's, and never a link followed.
int makeTemporaryAt(int folderFd, std::string& temporary) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Also guarantees the six characters that the loop below overwrites.
  if (!temporary.ends_with("XXXXXX")) {
    errno = EINVAL;
    return -1;
  }
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = temporary.size() - 6; i < temporary.size(); ++i)
      temporary[i] = kLetters[random() % kLetters.size()];
    int fd = openat(folderFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already taken is worth another try; after 100 of those errno is still EEXIST,
    // which the caller reports.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

int ReplaceFileWhole(const std::string& path, std::string temporary, std::string_view bytes, unsigned mode,
                     Durability durability) {
  return ReplaceFileWholeAt(AT_FDCWD, path, std::move(temporary), bytes, mode, durability);
}

int ReplaceFileWholeAt(int folderFd, const std::string& name, std::string temporary, std::string_view bytes,
                       unsigned mode, Durability durability) {
  int fd = makeTemporaryAt(folderFd, temporary);
  if (fd < 0) return errno;
  // Takes the error by value, because close and unlinkat may overwrite errno.
  auto failed = [&](int error) {
    close(fd);
    unlinkat(folderFd, temporary.c_str(), 0);
    return error;
  };
  // The temporary file is private; the caller says what the file should be.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return failed(errno);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    // An interrupted write is repeated, and a short one only moves `written` on, so the loop sends
    // the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    written += static_cast<size_t>(n);
  }
  if (durability == Durability::Synced && fsync(fd) != 0) return failed(errno);
  // Closed before the rename, since close can still report a write error; `failed` is not used
  // from here on because it would close the descriptor again.
  if (close(fd) != 0) {
    int error = errno;
    unlinkat(folderFd, temporary.c_str(), 0);
    return error;
  }
  if (renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
    int error = errno;
    unlinkat(folderFd, temporary.c_str(), 0);
    return error;
  }
  return 0;
}

unsigned NewFileMode() {
  // umask can only be read by setting it, so the old mask is put back at once; a mask of 022 gives
  // 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace docferry
