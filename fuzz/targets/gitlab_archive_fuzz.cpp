// A GitLab repository archive: the input is the downloaded body (gzip-compressed or plain tar),
// handed over in pieces whose size the first byte picks, as a download would.
#include <algorithm>

#include "fuzz_targets.h"
#include "gitlab/archive_reader.h"

namespace docferry::fuzz {

int FuzzGitLabArchive(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pieceSize = 1 + data[0] * 61;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t offset = 0;
  auto source = [&]() -> Result<std::string> {
    std::string piece(body.substr(offset, pieceSize));
    offset += piece.size();
    return piece;
  };
  // Small, so the fuzzer can reach every bound.
  gitlab::ArchiveLimits limits;
  limits.EntryBytes = 4096;
  limits.KeptBytes = 16384;
  limits.DownloadBytes = 65536;
  limits.Entries = 64;
  auto files = gitlab::ReadRepositoryArchive(source, [](std::string_view) { return true; }, limits);
  if (!files) {
    Require(!files.error().message().empty(), "a refused archive says why");
    return 0;
  }
  for (const gitlab::ArchiveFile& file : *files) {
    Require(!file.Path.empty() && !file.Path.starts_with('/'), "a kept path is relative and not empty");
    Require(file.Path != ".." && !file.Path.starts_with("../") && file.Path.find("/../") == std::string::npos &&
                !file.Path.ends_with("/.."),
            "a kept path never climbs out");
    Require(file.Bytes.size() <= limits.EntryBytes, "a kept file is within the limit");
  }
  Require(files->size() <= limits.Entries, "no more files than the entry limit");
  return 0;
}

}  // namespace docferry::fuzz
