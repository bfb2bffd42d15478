// Repository archives as GitLab's archive endpoint serves them: a pax global header holding the
// commit id, then every entry below one top-level folder, gzip-compressed. Written with
// libarchive; the header edits below exist only to make broken archives for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace docferry::fakes {

struct TarEntry {
  enum class Kind { Folder, File, Symlink };
  std::string path;   // full path in the archive, top-level folder included
  Kind kind = Kind::File;
  std::string bytes;  // a file's bytes, or a symlink's target
};

// An uncompressed tar: the pax global header "comment=<commitId>", then the entries in order.
std::string WriteTar(const std::vector<TarEntry>& entries, const std::string& commitId);

// Rewrites the size its header claims for the entry at `path` (the checksum is made to match).
// False when no header of that name is found.
bool SetClaimedSize(std::string& tar, const std::string& path, uint64_t size);

// Spoils the checksum of the header of the entry at `path`.
bool DamageHeader(std::string& tar, const std::string& path);

// The tar less the zero blocks that end it, so that more entries can follow.
std::string WithoutEndMarker(std::string tar);

std::string Gzip(const std::string& bytes);

}  // namespace docferry::fakes
