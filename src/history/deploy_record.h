// What a work tree last deployed, so that its own uploads are not taken for drift: a deploy of an
// uncommitted edit puts a text on the server that no commit holds, and without this memory the
// next plan would say it was changed on the server. The record lives in the work tree's own git
// folder (.git/docferry/deployed.json; a linked work tree's is under .git/worktrees/), never
// among the tree's files, and holds per server and namespace each document's name and the id of
// the text last uploaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/deploy_record_json.h"
#include "scanner/file_item.h"
#include "util/error.h"

namespace docferry::history {

// The most a record may take on disk: a larger file is not read, and writing drops the servers
// deployed to longest ago until the record fits.
inline constexpr size_t kMaxDeployRecordBytes = 16 * 1024 * 1024;
// The most servers and namespaces one record remembers; the ones deployed to longest ago go first.
inline constexpr size_t kMaxDeployTargets = 32;

// The id of a text file's content as the server holds it once uploaded: its lines as the upload
// sends them, without the empty lines at the end.
std::string UploadedTextId(const scanner::FileItem& file);

// Where the record of the work tree holding `folder` lives; nothing when the folder is in no git
// work tree. Fails when there is one that git cannot open.
Result<std::optional<std::string>> DeployRecordPath(const std::string& folder);

// Which version of the record's file a run read: every write replaces the file, so a stamp that
// changed means another run wrote the record since.
struct RecordStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNanos = 0;
  bool operator==(const RecordStamp&) const = default;
};

// The stamp of the file at `path`; nothing when there is no file.
std::optional<RecordStamp> StampOf(const std::string& path);

class DeployRecord {
 public:
  // Reads the record at `path`. A missing, unreadable, oversized or malformed file is an empty
  // record; `problem` then says what is wrong with it ("does not exist", "is not valid JSON", ...).
  static DeployRecord Read(const std::string& path, std::string& problem);
  // The same, for a deploy that adds to the record of one target: the other targets' documents are
  // kept as the file holds them, to be written back, and Deployed knows nothing of them.
  static DeployRecord ReadFor(const std::string& path, std::string_view endpoint, std::string_view ns,
                              std::string& problem);

  // True when `serverLines` are the text this work tree last deployed as `docName` to `endpoint`
  // and `ns`, also after the server added a Storage member to it by compiling it.
  bool Deployed(std::string_view endpoint, std::string_view ns, std::string_view docName,
                const std::vector<std::string>& serverLines) const;

  // Records the upload of a text with id `textId` as `docName`; the target becomes the latest.
  void Remember(std::string_view endpoint, std::string_view ns, std::string docName, std::string textId);

  // Writes the record to `path` whole (a temporary file renamed over it), creating its folder.
  // The file is not synced to the disk first: the record is a help, and one lost to a power cut
  // only makes a later plan report this work tree's own uploads as drift.
  Result<void> Write(const std::string& path) const;

 private:
  using Target = RecordTarget;
  static DeployRecord read(const std::string& path, std::optional<TargetKey> only, std::string& problem);
  const Target* find(std::string_view endpoint, std::string_view ns) const;
  std::vector<Target> targets_;  // the latest deployed to first
};

}  // namespace docferry::history
