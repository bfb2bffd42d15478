/*
 * Remembers uploads as hashes: each target, an endpoint with a namespace, maps document names to
 * the blob id of the text last sent. UploadedTextId makes such an id from a local file, Remember
 * stores ids, and Deployed hashes the server's lines to compare. Both sides must build the text
 * alike, without trailing empty lines and joined by single line feeds, or equal content gets
 * different ids. The targets stay ordered latest first, and both Remember and Write rely on that
 * order to drop the oldest. Reading yields an empty record and a problem text instead of an error,
 * while Write returns its failures.
 */
#include "history/deploy_record.h"

#include <fcntl.h>
#include <git2/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "atelier/messages.h"
#include "compare/unchanged_check.h"
#include "history/blob_id.h"
#include "history/repository_of_folder.h"
#include "util/file_descriptor.h"
#include "util/whole_file.h"

namespace docferry::history {
namespace {

// Written into every record and compared for equality on reading, so changing it turns existing
// files into empty records with a problem text.
constexpr int kRecordVersion = 1;

// The id of lines [0, keep) and [resume, end) joined by line feeds.
std::string textId(const std::vector<std::string>& lines, size_t keep, size_t resume, size_t end) {
  // With lines a, b, c, d, keep 1, resume 3 and end 4 the text is "a\nd". When keep equals end
  // nothing is left out.
  std::string text;
  bool first = true;
  for (size_t i = 0; i < end; ++i) {
    if (i >= keep && i < resume) continue;
    if (!first) text += '\n';
    text += lines[i];
    first = false;
  }
  return GitBlobId(text);
}

// The bytes of the file at `path`, at most kMaxDeployRecordBytes; `problem` says why not.
std::optional<std::string> readBounded(const std::string& path, std::string& problem) {
  // O_NONBLOCK: a FIFO put in its place must not hold the run.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // O_NOFOLLOW makes a symbolic link at the last path component fail here too, and it is reported
  // as "cannot be opened".
  if (fd < 0) {
    problem = errno == ENOENT ? "does not exist" : fmt::format("cannot be opened: {}", std::strerror(errno));
    return std::nullopt;
  }
  FileDescriptor owned(fd);
  struct stat status {};
  // Asked of the open descriptor, not of the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = "is not a regular file";
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::min<off_t>(status.st_size, kMaxDeployRecordBytes)) + 1);
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = fmt::format("cannot be read: {}", std::strerror(errno));
      return std::nullopt;
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    // Counted on the bytes really read, since the file may grow after fstat. Exactly 16 MiB still
    // passes, and the excess held in memory is at most one buffer.
    if (bytes.size() > kMaxDeployRecordBytes) {
      problem = fmt::format("is larger than {} MiB", kMaxDeployRecordBytes / (1024 * 1024));
      return std::nullopt;
    }
  }
}

}  // namespace

std::string UploadedTextId(const scanner::FileItem& file) {
  size_t end = file.LineCount();
  while (end > 0 && file.Line(end - 1).empty()) --end;
  // One line feed between neighbours: "ab", "c", "" has end 2 and size 1 + 3 = 4, for "ab\nc".
  // Only a reservation, as replacing invalid bytes can lengthen the text.
  size_t size = end > 0 ? end - 1 : 0;
  for (size_t i = 0; i < end; ++i) size += file.Line(i).size();
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < end; ++i) {
    if (i > 0) text += '\n';
    // Bytes that are not UTF-8 travel as U+FFFD, so that is how the server keeps them.
    if (std::optional<std::string> replaced = atelier::ReplaceInvalidUtf8(file.Line(i)))
      text += *replaced;
    else
      text += file.Line(i);
  }
  return GitBlobId(text);
}

std::optional<RecordStamp> StampOf(const std::string& path) {
  struct stat status {};
  // lstat stamps a symbolic link itself, not its destination. Any failure, not just a missing
  // file, gives no stamp.
  if (lstat(path.c_str(), &status) != 0) return std::nullopt;
  return RecordStamp{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                     static_cast<int64_t>(status.st_size),
                     static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

Result<std::optional<std::string>> DeployRecordPath(const std::string& folder) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ignored);
  Result<git_repository*> opened = OpenRepositoryOf(absolute.string());
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (*opened == nullptr) return std::nullopt;
  git_repository* repository = *opened;
  // The git folder of this work tree: for a linked work tree its own folder under
  // .git/worktrees/, for a ".git" file the folder it names.
  std::optional<std::string> path;
  // libgit2 ends this path with a slash, so the name is appended directly. A bare repository has
  // no work tree and leaves the path unset.
  if (!git_repository_is_bare(repository))
    path = std::string(git_repository_path(repository)) + "docferry/deployed.json";
  // The path was copied into a string above because libgit2's pointer dies with the repository.
  git_repository_free(repository);
  return path;
}

DeployRecord DeployRecord::Read(const std::string& path, std::string& problem) {
  return read(path, std::nullopt, problem);
}

DeployRecord DeployRecord::ReadFor(const std::string& path, std::string_view endpoint, std::string_view ns,
                                   std::string& problem) {
  return read(path, TargetKey{endpoint, ns}, problem);
}

DeployRecord DeployRecord::read(const std::string& path, std::optional<TargetKey> only, std::string& problem) {
  DeployRecord record;
  std::optional<std::string> bytes = readBounded(path, problem);
  if (!bytes) return record;
  // On both failures ParseRecord leaves the targets empty, so no half-read record gets out. On
  // success `problem` is not touched: callers should pass it in empty.
  switch (ParseRecord(*bytes, kRecordVersion, kMaxDeployTargets, record.targets_, only)) {
    case RecordParse::Read: break;
    case RecordParse::NotJson: problem = "is not valid JSON"; break;
    case RecordParse::NotRecord: problem = "does not hold a record of deploys that this version of docferry reads"; break;
  }
  return record;
}

const DeployRecord::Target* DeployRecord::find(std::string_view endpoint, std::string_view ns) const {
  for (const Target& target : targets_)
    if (target.Endpoint == endpoint && target.Ns == ns) return &target;
  return nullptr;
}

bool DeployRecord::Deployed(std::string_view endpoint, std::string_view ns, std::string_view docName,
                            const std::vector<std::string>& serverLines) const {
  const Target* target = find(endpoint, ns);
  if (target == nullptr) return false;
  auto deployed = target->Documents.find(docName);
  if (deployed == target->Documents.end()) return false;
  size_t end = serverLines.size();
  while (end > 0 && serverLines[end - 1].empty()) --end;
  // Keep, resume and end are all the same here, so the whole text is hashed. This comes first
  // because a text uploaded with its own Storage member must match unstripped.
  if (textId(serverLines, end, end, end) == deployed->second) return true;
  std::optional<compare::StorageSpan> storage = compare::TrailingStorageMember(serverLines, end);
  // The second try leaves out lines [Keep, Resume), the member found at the end, and hashes what
  // remains up to the same end.
  return storage && textId(serverLines, storage->Keep, storage->Resume, end) == deployed->second;
}

void DeployRecord::Remember(std::string_view endpoint, std::string_view ns, std::string docName, std::string textId) {
  // A deploy remembers its documents one after another, all for the target it made the latest.
  if (!targets_.empty() && targets_.front().Endpoint == endpoint && targets_.front().Ns == ns) {
    // Uploading a document again replaces its id, so only the last uploaded text counts as
    // deployed.
    targets_.front().Documents.insert_or_assign(std::move(docName), std::move(textId));
    return;
  }
  Target latest{std::string(endpoint), std::string(ns), {}};
  for (auto it = targets_.begin(); it != targets_.end(); ++it) {
    if (it->Endpoint == endpoint && it->Ns == ns) {
      // The known target is moved out with its documents and put back at the front: A, B, C
      // becomes B, A, C when B is deployed to. Without this its earlier documents would be
      // forgotten.
      latest = std::move(*it);
      targets_.erase(it);
      break;
    }
  }
  latest.Documents.insert_or_assign(std::move(docName), std::move(textId));
  targets_.insert(targets_.begin(), std::move(latest));
  // The new target went in at the front, so the one cut off is the target deployed to longest ago.
  if (targets_.size() > kMaxDeployTargets) targets_.resize(kMaxDeployTargets);
}

Result<void> DeployRecord::Write(const std::string& path) const {
  // Targets are written latest first; the ones deployed to longest ago go when the whole would be
  // too large.
  const std::string tail = "]}";
  std::string bytes = fmt::format("{{\"version\":{},\"targets\":[", kRecordVersion);
  size_t estimate = bytes.size() + tail.size();  // reserved whole: a record of many servers runs to megabytes
  for (const Target& target : targets_) {
    // 48 covers a target's fixed keys, quotes, braces and comma; the 6 per document are four
    // quotes, a colon and a comma. Escapes may add more, which costs only a reallocation.
    estimate += target.Endpoint.size() + target.Ns.size() + target.RawDocuments.size() + 48;
    for (const auto& [name, id] : target.Documents) estimate += name.size() + id.size() + 6;
  }
  bytes.reserve(std::min(estimate, kMaxDeployRecordBytes + 1024));
  for (size_t i = 0; i < targets_.size(); ++i) {
    const size_t before = bytes.size();
    if (i > 0) bytes += ',';
    AppendRecordTargetJson(bytes, targets_[i]);
    // The closing tail is counted in, so the finished file never passes the limit that readBounded
    // enforces. If even the latest target is too large, the call fails before touching the disk.
    if (bytes.size() + tail.size() > kMaxDeployRecordBytes) {
      if (i == 0)
        return Fail(fmt::format("the record would be larger than {} MiB", kMaxDeployRecordBytes / (1024 * 1024)));
      // Cuts the target off again together with its comma, leaving valid JSON. Older targets are
      // not tried, even if a smaller one would fit.
      bytes.resize(before);
      break;
    }
  }
  bytes += tail;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Makes one level only: the git folder above must exist. An existing entry is accepted here and
  // examined next.
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    return Fail(fmt::format("cannot make the folder {}: {}", folder, std::strerror(errno)));
  struct stat status {};
  if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return Fail(fmt::format("{} is not a folder", folder));
  // The temporary name lies in the same folder because a rename cannot cross file systems.
  if (int error = ReplaceFileWhole(path, folder + "/.deployed.json.XXXXXX", bytes, NewFileMode(), Durability::Unsynced);
      error != 0)
    return Fail(fmt::format("cannot write {}: {}", path, std::strerror(error)));
  return {};
}

}  // namespace docferry::history
