// Where a symbolic link in the folder leads. A link inside a repository can point anywhere on
// the machine that runs the sync (/proc/self/environ, ~/.ssh/id_rsa), and what it points to
// would be uploaded to the server; only links that stay inside the folder are read by default.
#pragma once

#include <optional>
#include <string>

namespace docferry::scanner {

// The real path (every link resolved) of an open file or folder; nothing when the system
// cannot tell it.
std::optional<std::string> RealPathOfOpenFile(int fd);

// True when `realPath` lies inside the folder `realFolder` (both real paths).
bool IsInsideFolder(const std::string& realPath, const std::string& realFolder);

// What the link `name` in the folder `dirFd` holds, as written.
std::string LinkText(int dirFd, const std::string& name);

}  // namespace docferry::scanner
