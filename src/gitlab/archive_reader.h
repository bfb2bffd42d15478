// Unpacks a repository archive as GitLab serves it (a gzip-compressed tar whose entries all sit
// below one top-level folder) from a stream of pieces, keeping only the files asked for. It reads
// as the pieces arrive and holds nothing but the kept files' bytes. Anything that could not come
// from a repository (absolute paths, "..", entries outside the top-level folder, a damaged or
// cut-off stream) fails the whole read: a partial archive must never pass for a whole one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace docferry::gitlab {

// No source file comes near this; a larger entry is a mistake or an attack, not a document.
inline constexpr uint64_t kMaxArchiveEntryBytes = uint64_t{256} << 20;
// A few small entries can claim gigabytes, and a server can stream entries for ever: the whole
// archive is bounded too, by what it keeps, how many entries it has and what it downloads.
inline constexpr uint64_t kDefaultMaxArchiveBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxArchiveEntries = 1'000'000;

struct ArchiveLimits {
  uint64_t EntryBytes = kMaxArchiveEntryBytes;       // one kept file
  uint64_t KeptBytes = kDefaultMaxArchiveBytes;      // all kept files together
  uint64_t DownloadBytes = kDefaultMaxArchiveBytes;  // the compressed stream as it arrives
  uint64_t Entries = kMaxArchiveEntries;             // entries of any kind, kept or not
};

struct ArchiveFile {
  std::string Path;   // the repository path: the entry's path without the top-level folder
  std::string Bytes;  // the file's bytes; for a symbolic link, the link's target text
};

// The archive's bytes in order: each call gives the next piece, an empty piece at the end, or
// an error when the stream broke off.
using ArchiveSource = std::function<Result<std::string>()>;

// Whether the file at this repository path is wanted; entries not wanted are passed over unread.
using ArchiveFilter = std::function<bool(std::string_view path)>;

// The wanted files (regular files and symbolic links) in archive order. Past any of `limits`,
// or once a cancel is asked for, the read stops with an error.
Result<std::vector<ArchiveFile>> ReadRepositoryArchive(const ArchiveSource& source, const ArchiveFilter& keep,
                                                       const ArchiveLimits& limits = {});

}  // namespace docferry::gitlab
