// Reading a source file whole while it may be being written: a file whose size or modification
// time changes during the read is read again, so a half-written file is never taken for the
// file itself.
#pragma once

#include <sys/stat.h>

#include <string>

#include "util/error.h"

namespace docferry::scanner {

struct WholeFile {
  std::string Bytes;
  bool Stable = true;  // false: it changed during every one of the attempts
};

// Reads the open regular file `fd` from its start, up to `attempts` times until a read sees
// the same size and modification time before and after. `status` is the file's fstat.
// `path` names it in errors.
Result<WholeFile> ReadStableFile(int fd, struct stat status, const std::string& path, int attempts);

}  // namespace docferry::scanner
