// Walking a local folder for ObjectScript sources: depth first in byte order of names, hidden
// folders skipped, symbolic links never entered, unsupported files never opened.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/exclude.h"
#include "scanner/file_item.h"
#include "util/error.h"

namespace docferry::scanner {

// Called once per supported file read, so a long walk can show that it moves.
using FileFound = std::function<void()>;
// Called for each entry the walk passes over (a hidden folder, a file of another type, a pipe
// or other special file), with its path below the folder and why, for -v.
using EntrySkipped = std::function<void(const std::string& relPath, std::string_view why)>;

struct ScanOptions {
  SourceEncoding Encoding = SourceEncoding::Utf8;  // files are converted from it to UTF-8
  FileFound OnFound;
  EntrySkipped OnSkipped;
  // A link to a file outside the folder is read only when this is set; otherwise its record
  // carries OutsideLink and no text, for the checks before upload to refuse.
  bool ReadOutsideLinks = false;
  // Files to leave out, by their path below the folder; each is reported through onSkipped.
  const ExcludeRules* Exclude = nullptr;
  // Called with the glob of `exclude` that left out a file, for each file left out.
  std::function<void(const std::string& glob)> OnExcluded;
  // Called for each file the walk passes over for being of no source type, with its path below
  // the folder (also reported through onSkipped).
  std::function<void(const std::string& relPath)> OnPassedOver;
  // Gathers only the files `exclude` leaves out, and says nothing of the others: a prune must
  // know the documents those files name, to spare them.
  bool OnlyExcluded = false;
  // How often a file whose size or modification time changes while it is read is read.
  int ReadAttempts = 3;
};

// Every supported file under `folder`, in walk order; an empty list is a success. On any
// failure nothing gathered is returned. Pipes, sockets and devices are skipped unread.
// The folder itself is walked even when it is a symbolic link or its name begins with ".".
// The walk keeps no call-stack frame and a bounded number of folders open per level of depth,
// so a chain of tens of thousands of folders is walked like any other tree.
Result<std::vector<FileItem>> ScanLocalDirectory(const std::string& folder, const ScanOptions& options);

// The same with the default options but the encoding and the progress callback.
Result<std::vector<FileItem>> ScanLocalDirectory(const std::string& folder,
                                                 SourceEncoding encoding = SourceEncoding::Utf8,
                                                 const FileFound& onFound = {});

}  // namespace docferry::scanner
