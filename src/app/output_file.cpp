/*
 * Checks where a report is to go before the run, and writes it in one replacement afterwards. The
 * early check changes nothing on disk, and since the folder can change in the meantime, the write
 * reports its own errors.
 */
#include "app/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/whole_file.h"

namespace docferry::app {
namespace {

// Gives "." for "report.json", "/" for "/report.json" and "out" for "out/report.json".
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
  // Creating the temporary file and renaming it need both write and search permission on the
  // folder.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("cannot write the {} to {}: folder {}: {}", what, path, folder, systemMessage(errno)));
  }
  // A failing stat is fine here, because the file need not exist yet.
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return Fail(fmt::format("cannot write the {} to {}: it is a folder; name a file", what, path));
  }
  return {};
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view text, std::string_view what) {
  // These files hold no secret (they are masked), so they get the usual mode of a new file.
  if (int error = ReplaceFileWhole(path, path + ".XXXXXX", text, NewFileMode()); error != 0)
    return Fail(fmt::format("cannot write the {} to {}: {}", what, path, systemMessage(error)));
  return {};
}

}  // namespace docferry::app
