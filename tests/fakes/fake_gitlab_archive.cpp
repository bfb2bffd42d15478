/*
 * Builds tar archives in memory and then edits or compresses their bytes. WriteTar starts the
 * string with a hand-made global header, and libarchive appends each entry behind it through the
 * appendTo callback. The editing functions work on that finished string: they step through it in
 * 512-byte blocks to find an entry's header and change it in place. Gzip runs its input through a
 * second libarchive writer and comes last, since the edits need uncompressed blocks.
 */
#include "fakes/fake_gitlab_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace docferry::fakes {
namespace {

constexpr size_t kBlock = 512;
constexpr time_t kCommitTime = 1765880000;  // 2025-12-16

using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

la_ssize_t appendTo(archive*, void* data, const void* buffer, size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Anything but ARCHIVE_OK throws, so a mere libarchive warning also stops the archive from being
// built.
void check(int status, archive* writer) {
  if (status != ARCHIVE_OK) throw std::runtime_error(fmt::format("libarchive: {}", archive_error_string(writer)));
}

// One ustar header block with its checksum filled in.
void sealHeader(char* header) {
  // The checksum is defined over the header with its own field read as blanks, so the field is
  // blanked before summing. The sum is at most 512 * 255, which fits the six octal digits; a NUL
  // and a blank fill the rest.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(header[i]);
  std::snprintf(header + 148, 8, "%06o", sum);
  header[155] = ' ';
}

// libarchive writes no global header, so git's is put together here: a "g" header block and
// one data block holding the record.
std::string globalHeader(const std::string& commitId) {
  std::string record = "comment=" + commitId + "\n";
  // The record's length prefix counts its own digits. With a 40-character id the record is 49
  // bytes, so the search starts at 50 and stops at 52: two digits, a blank and 49 bytes.
  size_t length = record.size() + 1;
  while (std::to_string(length).size() + record.size() + 1 != length) ++length;
  record = std::to_string(length) + " " + record;
  std::string blocks(2 * kBlock, '\0');
  char* header = blocks.data();
  std::strcpy(header, "pax_global_header");
  std::snprintf(header + 100, 8, "%07o", 0666);
  std::snprintf(header + 108, 8, "%07o", 0);
  std::snprintf(header + 116, 8, "%07o", 0);
  std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(record.size()));
  std::snprintf(header + 136, 12, "%011lo", static_cast<unsigned long>(kCommitTime));
  header[156] = 'g';
  // The literal is split because "\000" would be read as a single octal escape.
  std::memcpy(header + 257, "ustar\0" "00", 8);
  std::strcpy(header + 265, "root");
  std::strcpy(header + 297, "root");
  sealHeader(header);
  std::memcpy(header + kBlock, record.data(), record.size());
  return blocks;
}

// The header block of the entry named `path` (ustar name, or prefix "/" name).
char* findHeader(std::string& tar, const std::string& path) {
  // Data blocks are stepped over too, and skipped for lacking the magic. The returned pointer is
  // into `tar`, so it is valid only until the string reallocates.
  for (size_t at = 0; at + kBlock <= tar.size(); at += kBlock) {
    char* header = tar.data() + at;
    if (std::memcmp(header + 257, "ustar", 5) != 0) continue;
    std::string name(header, strnlen(header, 100));
    std::string prefix(header + 345, strnlen(header + 345, 155));
    if ((prefix.empty() ? name : prefix + "/" + name) == path) return header;
  }
  return nullptr;
}

}  // namespace

std::string WriteTar(const std::vector<TarEntry>& entries, const std::string& commitId) {
  std::string tar = globalHeader(commitId);
  Writer writer(archive_write_new(), &archive_write_free);
  check(archive_write_set_format_pax_restricted(writer.get()), writer.get());
  check(archive_write_open(writer.get(), &tar, nullptr, &appendTo, nullptr), writer.get());
  for (const TarEntry& wanted : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_copy_pathname(entry.get(), wanted.path.c_str());
    archive_entry_set_mtime(entry.get(), kCommitTime, 0);
    archive_entry_copy_uname(entry.get(), "root");
    archive_entry_copy_gname(entry.get(), "root");
    switch (wanted.kind) {
      case TarEntry::Kind::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0775);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_copy_symlink(entry.get(), wanted.bytes.c_str());
        break;
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0664);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(wanted.bytes.size()));
        break;
    }
    check(archive_write_header(writer.get(), entry.get()), writer.get());
    // archive_write_data returns a byte count rather than a status, so a negative result is turned
    // into ARCHIVE_FATAL for check() to throw.
    if (wanted.kind == TarEntry::Kind::File && !wanted.bytes.empty() &&
        archive_write_data(writer.get(), wanted.bytes.data(), wanted.bytes.size()) < 0)
      check(ARCHIVE_FATAL, writer.get());
  }
  // Closing flushes what libarchive still buffers and writes the end marker, so `tar` is complete
  // only after this.
  check(archive_write_close(writer.get()), writer.get());
  return tar;
}

bool SetClaimedSize(std::string& tar, const std::string& path, uint64_t size) {
  char* header = findHeader(tar, path);
  if (header == nullptr) return false;
  // Eleven octal digits hold sizes up to 8 GiB - 1; 1024 becomes "00000002000". The entry's data
  // blocks stay as they were.
  std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  sealHeader(header);
  return true;
}

bool DamageHeader(std::string& tar, const std::string& path) {
  char* header = findHeader(tar, path);
  if (header == nullptr) return false;
  // Picks a digit that differs from the present one, so the stored checksum always changes.
  header[148] = header[148] == '1' ? '2' : '1';
  return true;
}

std::string WithoutEndMarker(std::string tar) {
  // Only whole zero blocks at the very end are dropped, including padding after the end marker.
  while (tar.size() >= kBlock && tar.find_first_not_of('\0', tar.size() - kBlock) == std::string::npos)
    tar.resize(tar.size() - kBlock);
  return tar;
}

std::string Gzip(const std::string& bytes) {
  std::string compressed;
  Writer writer(archive_write_new(), &archive_write_free);
  // The raw format writes one entry's bytes with no header of its own, leaving a plain gzip stream
  // of the input.
  check(archive_write_set_format_raw(writer.get()), writer.get());
  check(archive_write_add_filter_gzip(writer.get()), writer.get());
  // One stream, not padded out to whole blocks.
  archive_write_set_bytes_per_block(writer.get(), 0);
  check(archive_write_open(writer.get(), &compressed, nullptr, &appendTo, nullptr), writer.get());
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  check(archive_write_header(writer.get(), entry.get()), writer.get());
  if (!bytes.empty() && archive_write_data(writer.get(), bytes.data(), bytes.size()) < 0) check(ARCHIVE_FATAL, writer.get());
  check(archive_write_close(writer.get()), writer.get());
  return compressed;
}

}  // namespace docferry::fakes
