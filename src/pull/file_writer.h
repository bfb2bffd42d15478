// Writing a pulled document into the folder: atomically (a temporary file in the same folder,
// then a rename), so a failed write leaves the old file whole and a reader never sees half a
// file. The path comes from a document name the server gave, so the writer never follows a
// symbolic link, neither for a folder on the way nor for the file itself.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace docferry::pull {

// Writes `bytes` to `relPath` below `root`, creating the folders it needs. An existing file
// keeps its permissions; a new one gets the usual mode for the process's umask (`newFileMode`).
// Fails when a folder on the way or the file itself is a symbolic link or not what it should
// be, or when the system refuses; the file is then as it was.
Result<void> WriteFileInFolder(const std::string& root, std::string_view relPath, std::string_view bytes,
                               unsigned newFileMode);

}  // namespace docferry::pull
