#include "util/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace docferry {

int ReplaceFileWhole(const std::string& path, std::string temporary, std::string_view bytes, unsigned mode) {
  int fd = mkstemp(temporary.data());
  if (fd < 0) return errno;
  auto failed = [&](int error) {
    close(fd);
    unlink(temporary.c_str());
    return error;
  };
  // mkstemp makes the file private; the caller says what the file should be.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return failed(errno);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return failed(errno);
  if (close(fd) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return error;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return error;
  }
  return 0;
}

unsigned NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace docferry
