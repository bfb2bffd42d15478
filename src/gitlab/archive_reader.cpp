#include "gitlab/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "util/cancel.h"
#include "util/quote.h"

namespace docferry::gitlab {
namespace {

std::string sizeText(uint64_t bytes) {
  if (bytes >= (1u << 30) && bytes % (1u << 30) == 0) return fmt::format("{} GB", bytes >> 30);
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// What libarchive's read callback works with: the source, and the piece it is reading now
// (libarchive keeps a pointer into it until the next call).
struct Feed {
  const ArchiveSource& Source;
  uint64_t MaxBytes;  // of the stream as downloaded
  std::string Piece;
  uint64_t Received = 0;
  std::optional<Error> Broken;  // why the source stopped early
};

la_ssize_t readPiece(archive* reader, void* data, const void** buffer) {
  auto* feed = static_cast<Feed*>(data);
  auto stop = [&](Error why) {
    feed->Broken = std::move(why);
    archive_set_error(reader, EIO, "the download broke off");
    return la_ssize_t{-1};
  };
  if (CancelRequested()) return stop(Error("cancelled"));
  Result<std::string> next = feed->Source();
  if (!next) return stop(std::move(next.error()));
  feed->Received += next->size();
  if (feed->Received > feed->MaxBytes) {
    return stop(Error(fmt::format("the archive's download is larger than the limit of {} (-max-archive-bytes "
                                  "raises it; -gitlab-path narrows the download)",
                                  sizeText(feed->MaxBytes))));
  }
  feed->Piece = std::move(*next);
  *buffer = feed->Piece.data();
  return static_cast<la_ssize_t>(feed->Piece.size());
}

// The failure libarchive reported, or the source's when the stream itself broke off.
Error readFailure(archive* reader, const Feed& feed) {
  if (feed.Broken && (CancelRequested() || feed.Received > feed.MaxBytes)) return *feed.Broken;
  if (feed.Broken) return Error::Wrap("the archive's download broke off", *feed.Broken);
  const char* text = archive_error_string(reader);
  return Error(fmt::format("the archive is damaged or cut short: {}", text != nullptr ? text : "unknown error"));
}

// The components of an entry's path, with empty and "." components left out.
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = slash + 1;
  }
  return components;
}

// The repository path of an entry: its path less the top-level folder, which the first entry
// names. Empty for the top-level folder itself.
Result<std::string> repositoryPath(std::string_view path, bool isFolder, std::optional<std::string>& topFolder) {
  if (path.starts_with('/')) return Fail(fmt::format("the archive holds an entry with an absolute path: {}", Quote(path)));
  std::vector<std::string_view> components = componentsOf(path);
  for (std::string_view component : components) {
    if (component == "..") return Fail(fmt::format("the archive holds an entry with a \"..\" component: {}", Quote(path)));
  }
  if (components.empty()) return Fail(fmt::format("the archive holds an entry without a name: {}", Quote(path)));
  if (!topFolder) topFolder = std::string(components[0]);
  if (components[0] != *topFolder || (components.size() == 1 && !isFolder)) {
    return Fail(fmt::format("the archive holds an entry outside its top-level folder {}: {}", Quote(*topFolder + "/"),
                            Quote(path)));
  }
  std::string repository;
  for (size_t i = 1; i < components.size(); ++i) {
    if (i > 1) repository += '/';
    repository += components[i];
  }
  return repository;
}

constexpr const char* kCancelled = "the archive read was cancelled";

// Reads the current entry's data, no more than its header claims, than the limit per file, and
// than the room the whole archive's limit leaves after the `keptSoFar` bytes already kept. Each
// piece is counted before it is kept, and the entry's buffer never grows past that room: the
// memory an entry takes is what the limits allow, not twice as much.
Result<std::string> readEntry(archive* reader, archive_entry* entry, const std::string& path,
                              const ArchiveLimits& limits, uint64_t keptSoFar, const Feed& feed) {
  const bool sized = archive_entry_size_is_set(entry) != 0;
  const uint64_t claimed = sized ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
  auto overLimit = [&](uint64_t size) -> std::optional<Error> {
    if (size > limits.EntryBytes) {
      return Error(fmt::format("the archive entry {} is larger than the limit of {} per file", Quote(path),
                               sizeText(limits.EntryBytes)));
    }
    if (size > limits.KeptBytes - keptSoFar) {
      return Error(fmt::format("the archive's source files come to more than the limit of {} (-max-archive-bytes "
                               "raises it; -gitlab-path narrows the download)",
                               sizeText(limits.KeptBytes)));
    }
    return std::nullopt;
  };
  if (sized) {
    if (auto over = overLimit(claimed)) return std::unexpected(std::move(*over));
  }
  const uint64_t room = std::min(limits.EntryBytes, limits.KeptBytes - keptSoFar);
  std::string bytes;
  if (sized) bytes.reserve(claimed);
  constexpr size_t kStep = 64 * 1024;
  std::string piece(kStep, '\0');
  for (;;) {
    if (CancelRequested()) return Fail(kCancelled);
    la_ssize_t got = archive_read_data(reader, piece.data(), kStep);
    if (got < 0) return std::unexpected(Error::Wrap(fmt::format("cannot read {}", Quote(path)), readFailure(reader, feed)));
    if (got == 0) break;
    const uint64_t size = bytes.size() + static_cast<uint64_t>(got);
    if (auto over = overLimit(size)) return std::unexpected(std::move(*over));
    if (sized && size > claimed) {
      return Fail(fmt::format("the archive entry {} holds more than the {} bytes its header claims", Quote(path),
                              claimed));
    }
    // An entry whose size is not known grows as usual, but never past the room left.
    if (size > bytes.capacity()) bytes.reserve(std::min<uint64_t>(std::max<uint64_t>(2 * bytes.capacity(), size), room));
    bytes.append(piece.data(), static_cast<size_t>(got));
  }
  bytes.shrink_to_fit();
  return bytes;
}

}  // namespace

Result<std::vector<ArchiveFile>> ReadRepositoryArchive(const ArchiveSource& source, const ArchiveFilter& keep,
                                                       const ArchiveLimits& limits) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  if (!reader) return Fail("cannot start reading the archive: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  Feed feed{source, limits.DownloadBytes, {}, 0, std::nullopt};
  if (archive_read_open(reader.get(), &feed, nullptr, &readPiece, nullptr) != ARCHIVE_OK)
    return std::unexpected(readFailure(reader.get(), feed));

  std::vector<ArchiveFile> files;
  std::optional<std::string> topFolder;
  uint64_t entries = 0;
  uint64_t keptBytes = 0;
  for (;;) {
    // Unpacking a large archive is long local work that a signal must cut short.
    if (CancelRequested()) return Fail(kCancelled);
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning (an unknown header keyword, say) still gives a whole entry; a damaged header
    // (which libarchive would step over on a retry) ends the read.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(readFailure(reader.get(), feed));
    if (++entries > limits.Entries) {
      return Fail(fmt::format("the archive holds more than {} entries, more than any repository this tool reads "
                              "(-gitlab-path narrows the download)",
                              limits.Entries));
    }

    const char* rawPath = archive_entry_pathname_utf8(entry);
    if (rawPath == nullptr) rawPath = archive_entry_pathname(entry);
    if (rawPath == nullptr) return Fail("the archive holds an entry whose path cannot be read");
    const mode_t type = archive_entry_filetype(entry);
    auto path = repositoryPath(rawPath, type == AE_IFDIR, topFolder);
    if (!path) return std::unexpected(std::move(path.error()));
    if (type == AE_IFDIR || path->empty()) continue;
    if (archive_entry_hardlink(entry) != nullptr) {
      // git never writes hard links; the entry would hold no bytes of its own.
      return Fail(fmt::format("the archive holds a hard link, which a repository archive never has: {}", Quote(*path)));
    }
    if ((type != AE_IFREG && type != AE_IFLNK) || !keep(*path)) continue;

    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink_utf8(entry);
      if (target == nullptr) target = archive_entry_symlink(entry);
      files.push_back(ArchiveFile{std::move(*path), target != nullptr ? target : ""});
      continue;
    }
    auto bytes = readEntry(reader.get(), entry, *path, limits, keptBytes, feed);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    keptBytes += bytes->size();
    files.push_back(ArchiveFile{std::move(*path), std::move(*bytes)});
  }
  return files;
}

}  // namespace docferry::gitlab
