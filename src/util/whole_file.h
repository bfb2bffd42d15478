// Replacing a file whole: the bytes go to a temporary file beside it, reach the disk, and are
// renamed over it, so a reader sees the old file or the new one, never half of either.
#pragma once

#include <string>
#include <string_view>

namespace docferry {

// Whether the new file reaches the disk before it is renamed into place: a file the user keeps is
// synced, a cache that can be made again need not wait for the disk.
enum class Durability { Synced, Unsynced };

// Writes `bytes` to a file made from `temporary` (a mkstemp template in the same folder as
// `path`), gives it `mode`, syncs it and renames it over `path`. On a failure the temporary
// file is removed and `path` is left as it was. Returns 0, or the errno of the step that failed,
// so each caller words the message for its own file.
int ReplaceFileWhole(const std::string& path, std::string temporary, std::string_view bytes, unsigned mode,
                     Durability durability = Durability::Synced);

// The same inside the open folder `folderFd`: `name` and `temporary` are names in that folder (or
// paths relative to it), so the file lands in that folder even when its path is changed meanwhile.
int ReplaceFileWholeAt(int folderFd, const std::string& name, std::string temporary, std::string_view bytes,
                       unsigned mode, Durability durability = Durability::Synced);

// The mode a new file gets under the process's umask (0666 less the mask).
unsigned NewFileMode();

}  // namespace docferry
