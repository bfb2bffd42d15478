// Walking a local folder for ObjectScript sources: depth first in byte order of names, hidden
// folders skipped, symbolic links never entered, unsupported files never opened.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "scanner/file_item.h"
#include "util/error.h"

namespace docferry::scanner {

// Called once per supported file read, so a long walk can show that it moves.
using FileFound = std::function<void()>;

// Every supported file under `folder`, in walk order; an empty list is a success. On any
// failure nothing gathered is returned. Pipes, sockets and devices are skipped unread.
// The folder itself is walked even when it is a symbolic link or its name begins with ".".
// Files are read in `encoding` and converted to UTF-8.
Result<std::vector<FileItem>> ScanLocalDirectory(const std::string& folder,
                                                 SourceEncoding encoding = SourceEncoding::Utf8,
                                                 const FileFound& onFound = {});

}  // namespace docferry::scanner
