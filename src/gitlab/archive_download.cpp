// The repository archive in one request. The download runs on the calling thread and hands the
// body, piece by piece, through a small pipe to a reader thread that unpacks it, so the archive
// is never whole in memory nor on disk, however large the project.
#include <fmt/format.h>

#include <thread>

#include "gitlab/client.h"
#include "gitlab/request.h"
#include "util/byte_pipe.h"
#include "util/cancel.h"
#include "util/escape.h"

namespace docferry::gitlab {
namespace {

constexpr FailureTexts kArchiveTexts{
    "failed to read the repository archive",
    "GitLab API archive error (HTTP {}): {} (run without -gitlab-archive to read the project file by file)",
    "GitLab repository archive", net::kJsonAnswerLimit};

// Enough to keep the download going while the reader is busy with a large entry.
constexpr size_t kPipeBytes = size_t{1} << 20;

}  // namespace

Result<std::vector<ArchiveFile>> Client::GetArchive(std::string_view project, std::string_view ref,
                                                    std::string_view path, const ArchiveFilter& keep,
                                                    const ArchiveLimits& limits) const {
  std::string url = fmt::format("{}/api/v4/projects/{}/repository/archive.tar.gz?sha={}", BaseURL,
                                EscapeQueryComponent(project), EscapeQueryComponent(RefOrMain(ref)));
  if (!path.empty()) url += "&path=" + EscapeQueryComponent(path);

  BytePipe pipe(kPipeBytes);
  Result<std::vector<ArchiveFile>> files = Fail("the archive was not read");
  bool brokeOff = false;  // the download ended before the archive did
  std::jthread reader([&] {
    auto nextPiece = [&]() -> Result<std::string> {
      BytePipe::Piece piece = pipe.Read();
      if (!piece.Ended) return std::move(piece.Bytes);
      if (piece.Complete) return std::string();
      brokeOff = true;
      return Fail("the download ended before the archive did");
    };
    files = ReadRepositoryArchive(nextPiece, keep, limits);
    // Whatever follows the archive's end (padding) is read off, so the download ends normally.
    if (files) {
      while (!pipe.Read().Ended) {
      }
    }
    pipe.StopReading();
  });
  auto response = GetChecked(*this, std::move(url), kArchiveTexts,
                             [&](std::string_view piece) { return !CancelRequested() && pipe.Write(piece); });
  pipe.CloseWriting(response.has_value());
  reader.join();

  // A damaged archive stops the download, so its own message says more than the download's.
  if (!files && !brokeOff) {
    files.error().From(ErrorSource::GitLab);
    return files;
  }
  if (!response) return std::unexpected(std::move(response.error()));
  return files;
}

}  // namespace docferry::gitlab
