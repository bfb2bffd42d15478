/*
 * Answers GitLab-style HTTP requests from in-memory projects, so that a client can be tested
 * against chosen contents and chosen failures. Test code fills the state through the setters,
 * while the server passes requests to handle(), which records them and lets answer() choose a
 * reply. Both sides share the state under mutex_, and the private lookup helpers expect their
 * caller to hold it. Listings and archives are built from the repository's entry map, and both
 * results are cached until a file or entry is added. Waiting happens after the lock is released,
 * so slow answers can overlap.
 */
#include "fakes/fake_gitlab.h"

#include "fakes/fake_gitlab_archive.h"
#include "history/blob_id.h"
#include "net/secret_mask.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace docferry::fakes {
namespace {

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// route checks in answer() count on this, since they compare exact segment counts.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
    parts.emplace_back(text.substr(start, at - start));
  parts.emplace_back(text.substr(start));
  return parts;
}

// A query parameter's decoded value, or `fallback` when it is absent or empty.
std::string queryValue(const std::string& rawQuery, const std::string& name, const std::string& fallback = "") {
  std::optional<std::string> value = QueryValue(rawQuery, name);
  return !value || value->empty() ? fallback : *value;
}

// A stable 40-hex-digit object id, shaped like a git SHA-1.
std::string objectId(std::string_view seed) {
  std::string id;
  for (uint64_t round = 0; id.size() < 40; ++round) {
    // A round gives 16 digits, so three rounds make 48 and the last 8 are cut off. Mixing in the
    // round number makes the rounds start from different values.
    uint64_t hash = 1469598103934665603ULL ^ round;
    for (unsigned char c : seed) hash = (hash ^ c) * 1099511628211ULL;
    id += fmt::format("{:016x}", hash);
  }
  id.resize(40);
  return id;
}

std::string messageBody(std::string_view message) { return nlohmann::json{{"message", message}}.dump(); }

// Gives "src/a" for "src/a/B.cls" and "" for "B.cls". The empty result is what ends the walk up
// the folders in Entries().
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Files, and any type not named here, get the mode of a plain file. Symbolic links are blobs too,
// so listTree() picks their mode before it asks here.
std::string modeOf(const std::string& type) {
  if (type == "tree") return "040000";
  if (type == "commit") return "160000";
  return "100644";
}

// Builds one entry of the Link header, keeping the client's other parameters and replacing its
// page. With the query "page=2&per_page=50" and page 3 the link's query becomes
// "per_page=50&page=3".
std::string pageLink(const std::string& host, const std::string& path, const std::string& rawQuery, int page,
                     const char* rel) {
  std::string query;
  for (const std::string& pair : split(rawQuery, '&')) {
    // The test is on the start of the pair, so "per_page=" is kept.
    if (pair.empty() || pair.starts_with("page=")) continue;
    query += pair + "&";
  }
  return fmt::format("<http://{}{}?{}page={}>; rel=\"{}\"", host, path, query, page, rel);
}

}  // namespace

FakeGitLab::FakeGitLab(int port) {
  // Requests are kept here rather than by the server, so that tests can clear them.
  http_ = std::make_unique<FakeHttpServer>([this](const RecordedRequest& request) { return handle(request); },
                                           FakeHttpServerOptions{.port = port, .keepRecords = false});
  // A port that cannot be bound ends the construction here, so a test fails at once and not at its
  // first request.
  if (!http_->listening()) throw std::runtime_error(fmt::format("fake GitLab cannot listen on 127.0.0.1:{}", port));
}

FakeGitLab::~FakeGitLab() = default;

std::string FakeGitLab::url() const { return http_->url(); }

// The pointer leads into projects_, so it holds only until a project is added. Call with mutex_
// held.
FakeGitLab::Project* FakeGitLab::findProject(const std::string& name) {
  for (Project& project : projects_) {
    if (project.id == name || project.path == name) return &project;
  }
  return nullptr;
}

// A project added here has the same text as id and path. The reference, like the pointer from
// findProject(), may dangle once another project is added.
FakeGitLab::Project& FakeGitLab::projectNamed(const std::string& name) {
  if (Project* project = findProject(name)) return *project;
  return projects_.emplace_back(Project{.id = name, .path = name});
}

// Does nothing when either name is already known. Call it before the methods that add a project by
// name: after AddFile("grp/app", ...), adding id "7" with path "grp/app" would leave the project
// without that id.
void FakeGitLab::AddProject(const std::string& id, const std::string& path) {
  std::lock_guard lock(mutex_);
  if (findProject(id) == nullptr && findProject(path) == nullptr) projects_.push_back(Project{.id = id, .path = path});
}

void FakeGitLab::AddFile(const std::string& project, const std::string& ref, const std::string& filePath,
                         const std::string& bytes) {
  std::lock_guard lock(mutex_);
  Repository& repository = projectNamed(project).refs[ref];
  repository.files[filePath] = bytes;
  // The entry map and the built archives both derive from `files`, so both have to go, or later
  // answers would show the old contents.
  repository.entryCache.reset();
  repository.archiveCache.clear();
}

void FakeGitLab::AddHistoricalContent(const std::string& project, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  projectNamed(project).history.push_back(bytes);
}

void FakeGitLab::AddSymlink(const std::string& project, const std::string& ref, const std::string& path,
                            const std::string& target) {
  std::lock_guard lock(mutex_);
  Repository& repository = projectNamed(project).refs[ref];
  // The target text is stored as the file's bytes, so the raw download and the blob lookup serve
  // it with no case of their own. The `symlinks` set changes only the listed mode and the kind of
  // the archive entry.
  repository.files[path] = target;
  repository.symlinks.insert(path);
  repository.entryCache.reset();
  repository.archiveCache.clear();
}

// Built archives can stay: the fault is part of their cache key.
void FakeGitLab::SetArchiveFault(ArchiveFault fault) {
  std::lock_guard lock(mutex_);
  archiveFault_ = fault;
}

// No cache needs clearing here either. With the path ignored, archive() works with an empty base,
// which is the key of a whole-repository archive.
void FakeGitLab::SetArchiveIgnoresPath(bool ignores) {
  std::lock_guard lock(mutex_);
  archiveIgnoresPath_ = ignores;
}

void FakeGitLab::QueueArchiveReplies(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  queuedArchives_.insert(queuedArchives_.end(), replies.begin(), replies.end());
}

void FakeGitLab::AddTreeEntry(const std::string& project, const std::string& ref, const std::string& path,
                              const std::string& type) {
  std::lock_guard lock(mutex_);
  Repository& repository = projectNamed(project).refs[ref];
  // A file at the same path wins over this type, because Entries() writes the files after these
  // entries.
  repository.otherEntries[path] = type;
  repository.entryCache.reset();
  repository.archiveCache.clear();
}

// Reads the disk into a local repository before taking the lock, so requests are still answered
// meanwhile. The result replaces what an earlier call read for the project; the two are not
// merged.
size_t FakeGitLab::AddFolder(const std::string& project, const std::string& dir) {
  namespace fs = std::filesystem;
  Repository repository;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == ".git") {
      // Without this the iterator would still go down into ".git" after the `continue`.
      it.disable_recursion_pending();
      continue;
    }
    // Folders need no entry of their own, as Entries() derives them from the file paths. A folder
    // without files is therefore not listed.
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Keys use forward slashes on any platform, to match the paths that requests carry.
    repository.files[fs::relative(it->path(), dir).generic_string()] = bytes.str();
  }
  // Counted before the move below, which leaves `repository` without its contents to count.
  size_t count = repository.files.size();
  std::lock_guard lock(mutex_);
  projectNamed(project).anyRef = std::move(repository);
  return count;
}

void FakeGitLab::RequireToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  requiredToken_ = token;
}

void FakeGitLab::FailFile(const std::string& filePath, int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  failedFiles_[filePath] = {status, body};
}

void FakeGitLab::FailPage(int page, int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  failedPages_[page] = {status, body};
}

void FakeGitLab::SetNextPageOverride(int page, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  // Three cases stay apart: no map entry leaves X-Next-Page as computed, a stored nullopt drops
  // the header, and a stored empty string sends it empty.
  nextPageOverrides_[page] = std::move(value);
}

void FakeGitLab::SetLatency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mutex_);
  latency_ = latency;
}

void FakeGitLab::SetBodyStall(std::chrono::milliseconds stall) {
  std::lock_guard lock(mutex_);
  bodyStall_ = stall;
}

void FakeGitLab::RedirectTo(const std::string& baseUrl) {
  std::lock_guard lock(mutex_);
  // An empty base turns redirecting off again.
  redirectBase_ = baseUrl;
}

void FakeGitLab::QueueFileReplies(const std::string& filePath, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  std::deque<Reply>& queue = queuedFiles_[filePath];
  // Appends, so replies from an earlier call that are still waiting go out first.
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void FakeGitLab::SetFileLatency(const std::string& filePath, std::chrono::milliseconds latency) {
  std::lock_guard lock(mutex_);
  fileLatency_[filePath] = latency;
}

// With n = 3 the third, sixth and ninth counted requests get 429; n = 0 turns it off. Requests are
// counted only while a limit is set, and a new call does not restart the count.
void FakeGitLab::RateLimitEvery(int n, const std::string& retryAfter) {
  std::lock_guard lock(mutex_);
  rateLimitEvery_ = n;
  rateLimitRetryAfter_ = retryAfter;
}

std::map<std::string, int> FakeGitLab::FilesServed() const {
  std::lock_guard lock(mutex_);
  return filesServed_;
}

std::vector<GitLabRequest> FakeGitLab::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Leaves the rate limiter's count and the number of 429 answers alone, so clearing between two
// steps of a test does not shift which request is limited next.
void FakeGitLab::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  treeRequests_ = fileRequests_ = archiveRequests_ = 0;
  filesServed_.clear();
}

// Takes mutex_ itself, so it must not be called with the lock held: std::mutex cannot be locked
// twice by one thread.
std::string FakeGitLab::statsJson() const {
  std::lock_guard lock(mutex_);
  int servedMoreThanOnce = 0;
  // The comparison adds 1 or 0, so a file served five times still counts once.
  for (const auto& [path, times] : filesServed_) servedMoreThanOnce += times > 1;
  return nlohmann::json{{"requests", requests_.size()},
                        {"tree_requests", treeRequests_},
                        {"file_requests", fileRequests_},
                        {"archive_requests", archiveRequests_},
                        {"rate_limited", rateLimited_},
                        {"files_served", filesServed_.size()},
                        {"files_served_more_than_once", servedMoreThanOnce},
                        {"max_in_flight", http_->MaxInFlight()}}
      .dump();
}

Reply FakeGitLab::handle(const RecordedRequest& request) {
  // Handled ahead of the lock and the recording, so reading the statistics neither changes them
  // nor waits for the set latency.
  if (request.path == "/_fake/stats") return Reply{.body = statsJson()};

  Reply reply;
  std::chrono::milliseconds latency;
  {
    std::lock_guard lock(mutex_);
    // Recorded before it is answered, so redirected, refused and unknown requests appear in
    // Requests() too.
    requests_.push_back(request);
    reply = answer(request);
    // A file with a latency of its own takes that long instead.
    latency = reply.delay.count() > 0 ? reply.delay : latency_;
    // The delay is already in `latency` and is waited for below, so it is taken off the reply to
    // keep it from counting twice.
    reply.delay = {};
    reply.stallMidBody = bodyStall_;
  }
  // The latency counts from the arrival of the request, so it includes the work above.
  http_->SleepUnlessStopping(request.arrival + latency - std::chrono::steady_clock::now());
  return reply;
}

// Called with mutex_ held.
Reply FakeGitLab::answer(const RecordedRequest& request) {
  // Comes before the routes, so a redirected request is recorded but adds nothing to the request
  // counters or the rate limit.
  if (!redirectBase_.empty()) return Reply{.status = 302, .headers = {{"Location", redirectBase_ + request.target}}};

  const Reply unknownRoute{.status = 404, .body = R"({"error":"404 Not Found"})"};
  constexpr std::string_view kPrefix = "/api/v4/projects/";
  if (request.method != "GET" && request.method != "HEAD") return unknownRoute;
  if (!request.path.starts_with(kPrefix)) return unknownRoute;
  // The project and the file path are single segments: their slashes arrive as %2F.
  std::vector<std::string> segments = split(std::string_view(request.path).substr(kPrefix.size()), '/');
  bool isTree = segments.size() == 3 && segments[1] == "repository" && segments[2] == "tree";
  bool isFile = segments.size() == 5 && segments[1] == "repository" && segments[2] == "files" && segments[4] == "raw";
  bool isArchive = segments.size() == 3 && segments[1] == "repository" && segments[2] == "archive.tar.gz";
  bool isBlob = segments.size() == 4 && segments[1] == "repository" && segments[2] == "blobs";
  if (!isTree && !isFile && !isArchive && !isBlob) return unknownRoute;
  // Counts before the checks below, so requests answered 429, 401 or 404 are included. Blob
  // lookups have no counter.
  if (!isBlob) (isTree ? treeRequests_ : isFile ? fileRequests_ : archiveRequests_)++;
  // Stays empty for the other routes, which is why the lookups by file path also test `isFile`.
  const std::string filePath = isFile ? PercentDecode(segments[3]) : "";
  std::chrono::milliseconds fileLatency{0};
  if (auto slow = fileLatency_.find(filePath); isFile && slow != fileLatency_.end()) fileLatency = slow->second;

  // Comes before the queues, so a 429 uses up no queued reply and the retry gets it.
  if (rateLimitEvery_ > 0 && ++apiRequests_ % rateLimitEvery_ == 0) {
    ++rateLimited_;
    Reply limited{.status = 429,
                  .body = R"({"message":{"error":"Too many requests. Retry later."},"retry_after":1})",
                  .headers = {{"RateLimit-Limit", "2000"}, {"RateLimit-Remaining", "0"}}};
    if (!rateLimitRetryAfter_.empty()) limited.headers.emplace_back("Retry-After", rateLimitRetryAfter_);
    return limited;
  }
  if (isArchive && !queuedArchives_.empty()) {
    Reply queued = std::move(queuedArchives_.front());
    queuedArchives_.pop_front();
    return queued;
  }
  // Queued replies skip the token check and do not count in FilesServed(). They keep their own
  // delay and do not take the file's latency.
  if (auto queue = queuedFiles_.find(filePath); isFile && queue != queuedFiles_.end() && !queue->second.empty()) {
    Reply queued = std::move(queue->second.front());
    queue->second.pop_front();
    return queued;
  }

  if (requiredToken_) {
    // The header name is looked up in lower case.
    auto token = request.headers.find("private-token");
    if (token == request.headers.end() || token->second != *requiredToken_)
      return Reply{.status = 401, .body = messageBody("401 Unauthorized")};
  }
  // Failures set up by a test win over whatever the project would answer.
  if (isFile) {
    if (auto failed = failedFiles_.find(filePath); failed != failedFiles_.end())
      return Reply{.status = failed->second.first, .body = failed->second.second, .delay = fileLatency};
  }
  // Uses findProject() and not projectNamed(), so a request for an unknown project gets 404 and
  // does not create it.
  Project* project = findProject(PercentDecode(segments[0]));
  Reply reply;
  if (project == nullptr) {
    reply = Reply{.status = 404, .body = messageBody("404 Project Not Found")};
  } else if (isArchive) {
    reply = archive(*project, request.query);
  } else if (isBlob) {
    reply = blob(*project, PercentDecode(segments[3]));
  } else if (isFile) {
    reply = rawFile(*project, filePath, request.query);
    // Counts only contents really served, so a client that retries after a failure shows one
    // download here and several in `fileRequests_`.
    if (reply.status == 200) ++filesServed_[filePath];
    reply.delay = fileLatency;
  } else {
    reply = listTree(*project, request);
  }
  if (isTree) {
    // The page is read as listTree() reads it: absent means 1, and 0 or less counts as 1. Only
    // status and body are replaced, after the listing is built, so that its headers survive.
    int page = std::atoi(queryValue(request.query, "page", "1").c_str());
    if (auto failed = failedPages_.find(std::max(page, 1)); failed != failedPages_.end()) {
      reply.status = failed->second.first;
      reply.body = failed->second.second;
    }
  }
  return reply;
}

// Builds the map in three steps: added entries, then files as "blob", then the folders above both
// as "tree". A file "a/b/C.cls" adds "a/b" and "a". The reference holds until a setter drops the
// cache, so use it under mutex_.
const std::map<std::string, std::string>& FakeGitLab::Repository::Entries() {
  if (!entryCache) {
    entryCache = otherEntries;
    for (const auto& [path, bytes] : files) (*entryCache)[path] = "blob";
    // Walks a copy, because the loop adds folders to the map itself.
    for (auto known = *entryCache; const auto& [path, type] : known) {
      for (std::string folder = parentOf(path); !folder.empty(); folder = parentOf(folder)) (*entryCache)[folder] = "tree";
    }
  }
  return *entryCache;
}

// A ref added by name hides the folder contents completely. If a project has a file at "main" and
// also a folder from AddFolder(), "main" shows only what was added to it, and other unknown refs
// show the folder. Returns null when neither exists.
FakeGitLab::Repository* FakeGitLab::repositoryAt(Project& project, const std::string& ref) {
  if (auto it = project.refs.find(ref); it != project.refs.end()) return &it->second;
  return project.anyRef ? &*project.anyRef : nullptr;
}

// Any content the project holds at any ref, or ever held, is found by its git blob id.
Reply FakeGitLab::blob(const Project& project, const std::string& blobId) const {
  // Collects pointers, to avoid copying the contents. They stay good because the caller holds
  // mutex_.
  std::vector<const std::string*> contents;
  for (const auto& [ref, repository] : project.refs)
    for (const auto& [path, bytes] : repository.files) contents.push_back(&bytes);
  if (project.anyRef)
    for (const auto& [path, bytes] : project.anyRef->files) contents.push_back(&bytes);
  for (const std::string& bytes : project.history) contents.push_back(&bytes);
  for (const std::string* bytes : contents) {
    // The ids are not stored: each lookup hashes contents in turn until one matches.
    if (history::GitBlobId(*bytes) != blobId) continue;
    // An ordered_json keeps the keys in the order given here, where a plain json object would sort
    // them.
    nlohmann::ordered_json body{{"size", bytes->size()},
                                {"encoding", "base64"},
                                {"content", net::Base64Encode(*bytes)},
                                {"sha", blobId}};
    return Reply{.status = 200, .body = body.dump()};
  }
  return Reply{.status = 404, .body = messageBody("404 Blob Not Found")};
}

Reply FakeGitLab::rawFile(Project& project, const std::string& filePath, const std::string& rawQuery) {
  std::string ref = queryValue(rawQuery, "ref", "main");
  Repository* repository = repositoryAt(project, ref);
  // Folders and submodules are not in `files`, so asking for one as a file gives 404 as well.
  if (repository == nullptr || !repository->files.contains(filePath))
    return Reply{.status = 404, .body = messageBody("404 File Not Found")};
  const std::string& bytes = repository->files.at(filePath);

  size_t slash = filePath.rfind('/');
  return Reply{.status = 200,
                .body = bytes,
                .contentType = "text/plain; charset=utf-8",
                .headers = {{"X-Gitlab-File-Name", slash == std::string::npos ? filePath : filePath.substr(slash + 1)},
                            {"X-Gitlab-File-Path", filePath},
                            {"X-Gitlab-Ref", ref},
                            {"X-Gitlab-Size", std::to_string(bytes.size())},
                            {"X-Gitlab-Blob-Id", objectId(bytes)}}};
}

// As GitLab does: one top-level folder named after the project, ref, commit and path, below it
// every entry with its full repository path, folders before what they hold.
Reply FakeGitLab::archive(Project& project, const std::string& rawQuery) {
  // The archive route names its ref in "sha", where the file and tree routes use "ref".
  const std::string ref = queryValue(rawQuery, "sha", "main");
  Repository* repository = repositoryAt(project, ref);
  if (repository == nullptr) return Reply{.status = 404, .body = messageBody("404 Not Found")};
  const std::map<std::string, std::string>& entries = repository->Entries();
  std::string base = archiveIgnoresPath_ ? "" : queryValue(rawQuery, "path");
  while (base.ends_with('/')) base.pop_back();
  // Only a folder can be archived by path: a file, a submodule or an unknown path gives 404. An
  // empty base means the whole repository and skips the check.
  if (auto folder = entries.find(base); !base.empty() && (folder == entries.end() || folder->second != "tree"))
    return Reply{.status = 404, .body = messageBody("404 Not Found")};

  const std::string commit = objectId(project.path + "@" + ref);
  Reply reply{.status = 200, .contentType = "application/octet-stream", .chunked = true};
  // The base is the one in effect, after SetArchiveIgnoresPath() and the trimming of slashes, so
  // "src" and "src/" share one archive.
  const std::string cacheKey = fmt::format("{}\n{}\n{}", ref, base, static_cast<int>(archiveFault_));
  // For a path without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
  // path.
  std::string name = project.path.substr(project.path.rfind('/') + 1);
  // Project "grp/app" at ref "main" with path "src/lib" gives "app-main-", the 40 digits of the
  // commit, then "-src-lib".
  std::string top = fmt::format("{}-{}-{}", name, ref, commit);
  if (!base.empty()) {
    std::string suffix = base;
    std::replace(suffix.begin(), suffix.end(), '/', '-');
    top += "-" + suffix;
  }
  // A ref may hold slashes too, and the top folder has to be a single path segment: "feature/x"
  // becomes "feature-x".
  std::replace(top.begin(), top.end(), '/', '-');
  reply.headers = {{"Content-Disposition", fmt::format("attachment; filename=\"{}.tar.gz\"", top)}};
  // Only the body is cached, so the headers have to be set before this return.
  if (auto cached = repository->archiveCache.find(cacheKey); cached != repository->archiveCache.end()) {
    reply.body = cached->second;
    return reply;
  }
  std::vector<TarEntry> tarEntries{{top + "/", TarEntry::Kind::Folder, ""}};
  const std::string prefix = base.empty() ? "" : base + "/";
  std::string lastFile;
  // The map is sorted by path, and "src" sorts before "src/A.cls", so folders come before their
  // contents without further work.
  for (const auto& [path, type] : entries) {
    // The second test keeps the base folder itself: "src" does not start with "src/".
    if (!path.starts_with(prefix) && path != base) continue;
    const std::string full = top + "/" + path;
    if (type == "blob") {
      bool link = repository->symlinks.contains(path);
      tarEntries.push_back({full, link ? TarEntry::Kind::Symlink : TarEntry::Kind::File, repository->files.at(path)});
      // Remembers the last regular file, whose header the later faults change. Links are passed
      // over.
      if (!link) lastFile = full;
    } else {
      tarEntries.push_back({full + "/", TarEntry::Kind::Folder, ""});  // a folder, or a submodule left empty
    }
  }

  // Faults made of extra entries are added here, before the tar is written. Those that falsify a
  // header or cut the stream work on the finished bytes further down.
  switch (archiveFault_) {
    case ArchiveFault::AbsolutePath: tarEntries.push_back({"/etc/Evil.cls", TarEntry::Kind::File, "Class Evil {}"}); break;
    case ArchiveFault::DotDotPath: tarEntries.push_back({top + "/../Evil.cls", TarEntry::Kind::File, "Class Evil {}"}); break;
    case ArchiveFault::OutsideTopFolder:
      tarEntries.push_back({"elsewhere/Evil.cls", TarEntry::Kind::File, "Class Evil {}"});
      break;
    case ArchiveFault::SizeBelowData:
      // Longer than one block, so what follows the claimed size is read as a header.
      lastFile = top + "/zz/Long.mac";
      // The text is 1514 bytes, and the header is later made to claim 600. A reader then takes two
      // 512-byte blocks as the data and finds the semicolons of the third where it expects a
      // header.
      tarEntries.push_back({lastFile, TarEntry::Kind::File, "ROUTINE Long\n" + std::string(1500, ';') + "\n"});
      break;
    default: break;
  }
  if (archiveFault_ == ArchiveFault::Endless) {
    // Gzip members may follow one another in one stream: the first holds the files and the
    // rest hold junk entries, each without the tar's end marker, so the tar never ends.
    // Bytes that do not compress, so the download grows as fast as what it unpacks.
    std::vector<TarEntry> junk;
    // A fixed start value gives the same junk in each run.
    uint32_t noise = 12345;
    for (int i = 0; i < 64; ++i) {
      std::string bytes(4096, '\0');
      for (char& byte : bytes) byte = static_cast<char>((noise = noise * 1103515245u + 12345u) >> 24);
      junk.push_back({fmt::format("{}/junk/{}.bin", top, i), TarEntry::Kind::File, std::move(bytes)});
    }
    // Returns without caching: the cache holds only a body, and this reply also needs
    // `repeatForever`. One round of junk unpacks to 64 files of 4096 bytes, 256 KiB, plus their
    // headers.
    reply.body = Gzip(WithoutEndMarker(WriteTar(tarEntries, commit)));
    reply.repeatForever = Gzip(WithoutEndMarker(WriteTar(junk, commit)));
    return reply;
  }
  std::string tar = WriteTar(tarEntries, commit);
  // These faults need the finished tar, because WriteTar() is given the true contents and the
  // header is changed afterwards.
  switch (archiveFault_) {
    case ArchiveFault::DamagedHeader: DamageHeader(tar, lastFile); break;
    case ArchiveFault::SizeBelowData: SetClaimedSize(tar, lastFile, 600); break;
    // Claims 314,572,800 bytes, while the data that follows stays as small as it was.
    case ArchiveFault::HugeEntry: SetClaimedSize(tar, lastFile, uint64_t{300} << 20); break;
    default: break;
  }
  std::string body = Gzip(tar);
  // Cut after compression, so it is the gzip stream that ends early.
  if (archiveFault_ == ArchiveFault::Truncated) body.resize(body.size() / 2);
  repository->archiveCache[cacheKey] = body;
  reply.body = std::move(body);
  return reply;
}

Reply FakeGitLab::listTree(Project& project, const RecordedRequest& request) {
  const std::string& query = request.query;
  // Links name the host the client itself used, so following them leads back to this server by the
  // same name.
  std::string host = request.Header("host");
  if (host.empty()) host = fmt::format("127.0.0.1:{}", http_->port());
  std::string recursiveText = queryValue(query, "recursive", "false");
  if (recursiveText != "true" && recursiveText != "false" && recursiveText != "1" && recursiveText != "0")
    return Reply{.status = 400, .body = R"({"error":"recursive is invalid"})"};
  bool recursive = recursiveText == "true" || recursiveText == "1";
  int perPage = 20, page = 1;
  try {
    // Text that is not a number, or is too large for an int, makes stoi throw and gives the 400
    // below.
    perPage = std::stoi(queryValue(query, "per_page", "20"));
    page = std::stoi(queryValue(query, "page", "1"));
  } catch (const std::exception&) {
    return Reply{.status = 400, .body = R"({"error":"page or per_page is invalid"})"};
  }
  // A per_page of 0 or less falls back to 20, and 500 becomes 100. The page is raised to at least
  // 1, so the first index below cannot be negative.
  if (perPage < 1) perPage = 20;
  perPage = std::min(perPage, 100);
  page = std::max(page, 1);

  Repository* repository = repositoryAt(project, queryValue(query, "ref", "main"));
  if (repository == nullptr) return Reply{.status = 404, .body = messageBody("404 Tree Not Found")};
  const std::map<std::string, std::string>& entries = repository->Entries();

  std::string base = queryValue(query, "path");
  while (base.ends_with('/')) base.pop_back();
  // As in archive(), listing a file or a submodule as if it were a folder gives 404.
  if (auto folder = entries.find(base); !base.empty() && (folder == entries.end() || folder->second != "tree"))
    return Reply{.status = 404, .body = messageBody("404 Tree Not Found")};
  std::string prefix = base.empty() ? "" : base + "/";
  std::vector<const std::pair<const std::string, std::string>*> listed;
  // Paths with a common prefix lie next to each other in the sorted map, so the walk can start at
  // the first and stop at the first mismatch. The folder "src" itself sorts before "src/" and is
  // left out.
  for (auto entry = entries.lower_bound(prefix); entry != entries.end() && entry->first.starts_with(prefix); ++entry) {
    // A slash after the prefix means the entry lies deeper: with prefix "src/", "src/a" is listed
    // and "src/a/B.cls" is not.
    if (!recursive && entry->first.find('/', prefix.size()) != std::string::npos) continue;
    listed.push_back(&*entry);
  }

  const int total = static_cast<int>(listed.size());
  // Rounds up: 41 entries at 20 a page give (41 + 19) / 20 = 3 pages. An empty folder still has
  // one page.
  const int totalPages = std::max(1, (total + perPage - 1) / perPage);
  nlohmann::json body = nlohmann::json::array();
  // A page past the end leaves the loop empty and answers 200 with an empty array. Page 3 of the
  // 41 entries above holds index 40 only.
  for (int index = (page - 1) * perPage; index < std::min(total, page * perPage); ++index) {
    const auto& [path, type] = *listed[index];
    size_t slash = path.rfind('/');
    // Hashing the path and size, not the content, keeps a listing of thousands of files cheap.
    std::string seed = type + path + (type == "blob" ? std::to_string(repository->files.at(path).size()) : "");
    body.push_back({{"id", objectId(seed)},
                    {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
                    {"type", type},
                    {"path", path},
                    {"mode", repository->symlinks.contains(path) ? "120000" : modeOf(type)}});
  }

  Reply reply{.body = body.dump()};
  bool hasNext = page < totalPages;
  reply.headers = {{"X-Page", std::to_string(page)},
                   {"X-Per-Page", std::to_string(perPage)},
                   {"X-Prev-Page", page > 1 ? std::to_string(page - 1) : ""}};
  // GitLab stops counting above 10,000 entries: no totals and no "last" link then.
  bool counted = total <= 10000;
  if (counted) {
    reply.headers.emplace_back("X-Total", std::to_string(total));
    reply.headers.emplace_back("X-Total-Pages", std::to_string(totalPages));
  }
  std::vector<std::string> links;
  if (page > 1) links.push_back(pageLink(host, request.path, request.query, page - 1, "prev"));
  if (hasNext) links.push_back(pageLink(host, request.path, request.query, page + 1, "next"));
  links.push_back(pageLink(host, request.path, request.query, 1, "first"));
  if (counted) links.push_back(pageLink(host, request.path, request.query, totalPages, "last"));
  std::string link;
  for (const std::string& one : links) link += (link.empty() ? "" : ", ") + one;
  reply.headers.emplace_back("Link", link);

  // On the last page the header is still sent, with an empty value. A client under test sees it
  // missing only when an override of nullopt is set for the page.
  std::optional<std::string> nextPage = hasNext ? std::to_string(page + 1) : "";
  if (auto forced = nextPageOverrides_.find(page); forced != nextPageOverrides_.end()) nextPage = forced->second;
  if (nextPage) reply.headers.emplace_back("X-Next-Page", *nextPage);

  return reply;
}

}  // namespace docferry::fakes
