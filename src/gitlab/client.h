// The client of a GitLab server's REST API v4: lists a project's repository tree page by page
// and downloads raw files. Only GET requests; the token travels in the PRIVATE-TOKEN header and
// never to another host.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gitlab/archive_reader.h"
#include "net/http_client.h"
#include "util/error.h"

namespace docferry::gitlab {

inline constexpr std::string_view kDefaultBaseURL = "https://gitlab.com";
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

struct TreeItem {
  std::string ID;
  std::string Name;
  std::string Type;  // "blob" for a file
  std::string Path;  // full path from the repository root
  std::string Mode;
};

struct Client {
  std::string BaseURL;  // without a trailing slash
  std::string Token;    // may be empty: then no PRIVATE-TOKEN header is sent
  std::shared_ptr<net::HttpClient> HTTPClient;

  // The whole tree below `path` (all of it when empty) at `ref` ("main" when empty).
  Result<std::vector<TreeItem>> ListTree(std::string_view project, std::string_view ref,
                                         std::string_view path) const;
  // The file's bytes exactly as stored.
  Result<std::string> GetRawFile(std::string_view project, std::string_view ref, std::string_view filePath) const;
  // Whether any commit, branch or tag of the project ever held a blob with this id (40 hex
  // digits): the content itself is not kept.
  Result<bool> HasBlob(std::string_view project, std::string_view blobId) const;
  // The files below `path` (all when empty) at `ref` ("main" when empty) that `keep` wants,
  // from one download of the repository archive, unpacked as it arrives, within `limits`.
  Result<std::vector<ArchiveFile>> GetArchive(std::string_view project, std::string_view ref, std::string_view path,
                                              const ArchiveFilter& keep, const ArchiveLimits& limits = {}) const;
};

// An empty base URL means the public GitLab service; one trailing "/" is removed.
std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string token,
                                  net::HttpClientOptions httpOptions = {.Timeout = kRequestTimeout});

// Decodes one page of a tree listing: a JSON array of objects (null counts as empty).
Result<std::vector<TreeItem>> DecodeTreePage(std::string_view body);

}  // namespace docferry::gitlab
