// A GitLab server for tests: a real HTTP server on 127.0.0.1 that answers the repository tree
// listing, raw file download, blob lookup by id and repository archive of the REST API v4 the way GitLab does
// (pagination headers,
// per_page capped at 100, projects by id or URL-encoded path, GitLab's 401 and 404 bodies),
// records every request, and can be told to fail, stall or slow down.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_http.h"

namespace docferry::fakes {

using GitLabRequest = RecordedRequest;

class FakeGitLab {
 public:
  // Listens on 127.0.0.1:port; port 0 picks a free one.
  explicit FakeGitLab(int port = 0);
  ~FakeGitLab();
  FakeGitLab(const FakeGitLab&) = delete;
  FakeGitLab& operator=(const FakeGitLab&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return http_->port(); }

  // A project reachable as `id` (a number) and as `path` (such as "grp/app"). The methods
  // below name a project by either; an unknown name adds a project known by that name only.
  void AddProject(const std::string& id, const std::string& path);
  void AddFile(const std::string& project, const std::string& ref, const std::string& filePath,
               const std::string& bytes);
  // An entry that is not a file: "tree" (a folder, even an empty one) or "commit" (a submodule).
  // Folders that hold files are listed without being added.
  void AddTreeEntry(const std::string& project, const std::string& ref, const std::string& path,
                    const std::string& type);
  // A symbolic link: listed as a blob of mode 120000; its raw download and its archive entry
  // give the link's target text, as GitLab's do.
  void AddSymlink(const std::string& project, const std::string& ref, const std::string& path,
                  const std::string& target);
  // Content an earlier commit of the project held, which no ref holds now: the blob lookup by
  // id finds it, as it finds every file of every ref.
  void AddHistoricalContent(const std::string& project, const std::string& bytes);
  // Serves every file below `dir` (".git" excepted) as the project's files at any ref.
  // Returns the number of files read.
  size_t AddFolder(const std::string& project, const std::string& dir);

  // Requests without this PRIVATE-TOKEN get 401 {"message":"401 Unauthorized"}.
  void RequireToken(const std::string& token);
  // The raw download of `filePath` (any project, any ref) answers `status` with `body`.
  void FailFile(const std::string& filePath, int status, const std::string& body);
  // Tree listing page `page` answers `status` with `body` instead; its pagination headers stay.
  void FailPage(int page, int status, const std::string& body);
  // Forces X-Next-Page on listing page `page`: the given value, or no header at all (nullopt).
  void SetNextPageOverride(int page, std::optional<std::string> value);
  // Every API request waits this long before it is answered.
  void SetLatency(std::chrono::milliseconds latency);
  // Every API answer sends its head and half its body, then waits this long before the rest.
  void SetBodyStall(std::chrono::milliseconds stall);
  // Every API request is answered 302 with Location `baseUrl` + the request's path and query.
  void RedirectTo(const std::string& baseUrl);
  // The next downloads of `filePath` get these answers in turn, ahead of everything else.
  void QueueFileReplies(const std::string& filePath, std::vector<Reply> replies);
  // Downloads of `filePath` take this long, in place of the latency of SetLatency.
  void SetFileLatency(const std::string& filePath, std::chrono::milliseconds latency);
  // Every n-th API request is answered as GitLab's rate limiter does: 429, its RateLimit
  // headers and, unless `retryAfter` is empty, Retry-After with that value.
  void RateLimitEvery(int n, const std::string& retryAfter);

  // What the archive download serves wrong, for tests of a client's checks.
  enum class ArchiveFault {
    None,
    AbsolutePath,      // an extra entry /etc/Evil.cls
    DotDotPath,        // an extra entry TOP/../Evil.cls
    OutsideTopFolder,  // an extra entry elsewhere/Evil.cls
    Truncated,         // the gzip stream cut in half, in an answer that ends normally
    DamagedHeader,     // the header of the last file fails its checksum
    SizeBelowData,     // an extra file whose header claims fewer bytes than follow it
    HugeEntry,         // the last file's header claims 300 MB
    Endless,           // after the files, entries of junk that never end
  };
  void SetArchiveFault(ArchiveFault fault);
  // Serves the whole repository whatever the `path` parameter says, as servers before 14.4 do.
  void SetArchiveIgnoresPath(bool ignores);
  // The next archive downloads get these answers in turn, ahead of everything else.
  void QueueArchiveReplies(std::vector<Reply> replies);

  std::vector<GitLabRequest> Requests() const;
  void ClearRequests();
  int MaxInFlight() const { return http_->MaxInFlight(); }
  // How many times each file was answered with its content.
  std::map<std::string, int> FilesServed() const;

 private:
  struct Repository {
    std::map<std::string, std::string> files;         // path -> bytes
    std::map<std::string, std::string> otherEntries;  // path -> type
    std::set<std::string> symlinks;                   // paths in `files` that are links
    // Archives already built, by ref, path and fault, as GitLab keeps them: building one for
    // thousands of files must not count against a client's time.
    std::map<std::string, std::string> archiveCache;
    // Every entry (folders holding something included) by path, built on the first listing
    // after a change: a listing of thousands of files must stay cheap next to its latency.
    std::optional<std::map<std::string, std::string>> entryCache;
    const std::map<std::string, std::string>& Entries();
  };
  struct Project {
    std::string id;
    std::string path;
    std::map<std::string, Repository> refs;
    std::optional<Repository> anyRef;  // served at every ref (AddFolder)
    std::vector<std::string> history;  // AddHistoricalContent
  };
  Reply handle(const RecordedRequest& request);
  Reply answer(const RecordedRequest& request);
  Reply listTree(Project& project, const RecordedRequest& request);
  Reply rawFile(Project& project, const std::string& filePath, const std::string& rawQuery);
  Reply archive(Project& project, const std::string& rawQuery);
  Reply blob(const Project& project, const std::string& blobId) const;
  Project* findProject(const std::string& name);
  Project& projectNamed(const std::string& name);
  Repository* repositoryAt(Project& project, const std::string& ref);
  std::string statsJson() const;

  mutable std::mutex mutex_;
  std::vector<Project> projects_;
  std::optional<std::string> requiredToken_;
  std::map<std::string, std::pair<int, std::string>> failedFiles_;
  std::map<int, std::pair<int, std::string>> failedPages_;
  std::map<int, std::optional<std::string>> nextPageOverrides_;
  std::chrono::milliseconds latency_{0};
  std::chrono::milliseconds bodyStall_{0};
  std::string redirectBase_;
  std::map<std::string, std::deque<Reply>> queuedFiles_;
  std::map<std::string, std::chrono::milliseconds> fileLatency_;
  int rateLimitEvery_ = 0;
  std::string rateLimitRetryAfter_;
  long apiRequests_ = 0;
  int rateLimited_ = 0;
  std::map<std::string, int> filesServed_;
  std::vector<GitLabRequest> requests_;
  int treeRequests_ = 0;
  int fileRequests_ = 0;
  int archiveRequests_ = 0;
  ArchiveFault archiveFault_ = ArchiveFault::None;
  bool archiveIgnoresPath_ = false;
  std::deque<Reply> queuedArchives_;

  // Declared last: stopped, with its handlers finished, before the state above goes away.
  std::unique_ptr<FakeHttpServer> http_;
};

}  // namespace docferry::fakes
