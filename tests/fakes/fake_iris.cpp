/*
 * Answers HTTP requests below /api/atelier/ from documents, works and test runs kept in memory, in
 * place of a real server. The server calls handle, which may reset or refuse the request, then
 * lets route pick a handler by path and method, and adds a session cookie to the answer. Replies
 * scripted by a test are looked at before a handler's own logic, queued ones ahead of fixed ones.
 * The immediate compile and the work queue share planCompile, which lays out console lines with
 * due times, and applyCompile, which carries them out. State that changes is guarded by mutex_;
 * planCompile, applyCompile, deletionRefusal and pollTestRun don't lock and need the caller to
 * hold it.
 */
#include "fakes/fake_iris.h"

#include "atelier/binary_content.h"
#include "atelier/plain_json.h"
#include "fakes/fake_web_files.h"
#include "util/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace docferry::fakes {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kAtelierRoot = "/api/atelier/";

// Compact output that leaves non-ASCII text as it is. The replace handler turns invalid UTF-8 into
// U+FFFD where the default handler would throw, so a document with broken bytes can still be sent.
std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Reply jsonReply(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// A request the server refuses outright (bad body): 400 with the error in the status.
Reply badRequest(const std::string& message) {
  Json error = {{"error", "ERROR #5001: " + message}, {"code", 5001}, {"domain", "%ObjectErrors"},
                {"id", "GeneralError"}, {"params", {message}}};
  return jsonReply(400, FakeIris::Envelope(Json::array(), {}, Json::array({error}), "ERROR #5001: " + message));
}

// The body of a compile, POST .../docs and DELETE .../docs: a JSON array of names (the last two
// sent as JSON). The answer to a request that is not one, or nothing.
std::optional<Reply> parseNameList(const std::string& text, std::vector<std::string>& names) {
  try {
    Json body = Json::parse(text);
    if (!body.is_array()) return badRequest("the body must be an array of document names");
    // Throws when an element is not a string, so [1] ends in the catch below and is answered with
    // 400. names is assigned only after the whole array has converted.
    names = body.get<std::vector<std::string>>();
  } catch (const Json::exception& error) {
    return badRequest(fmt::format("invalid JSON body: {}", error.what()));
  }
  return std::nullopt;
}

// Adds a content type check in front of parseNameList. The compile handler calls parseNameList
// directly and so takes its names whatever the content type is.
std::optional<Reply> readNameList(const RecordedRequest& request, std::vector<std::string>& names) {
  // A prefix test, so "application/json; charset=utf-8" passes too.
  if (!request.Header("content-type").starts_with("application/json"))
    return jsonReply(415, FakeIris::Envelope(Json::object(), {}, Json::array({"Unsupported Media Type"}),
                                             "Unsupported Media Type"));
  return parseNameList(request.body, names);
}

// Takes what follows the last dot: "Pkg.Person.CLS" gives "cls", and a name without a dot gives an
// empty string. Callers that cut four characters off a name rely on this having returned "cls".
std::string lowerExtension(const std::string& docName) {
  size_t dot = docName.rfind('.');
  std::string ext = dot == std::string::npos ? "" : docName.substr(dot + 1);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of UTF-8 text can be where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string category(const std::string& docName) {
  // Tested before the extension, so a web name is CSP whatever it ends in.
  if (IsWebName(docName)) return "CSP";
  std::string ext = lowerExtension(docName);
  if (ext == "cls") return "CLS";
  if (ext == "mac" || ext == "int" || ext == "inc" || ext == "bas" || ext == "mvb") return "RTN";
  return "OTH";
}

// The server reads ignoreConflict as a number: "1" overwrites; "true", "0" or nothing do not.
bool overwriteAllowed(const RecordedRequest& request) {
  std::optional<std::string> value = QueryValue(request.query, "ignoreConflict");
  if (!value || value->empty()) return false;
  // strtod reads a leading number and gives 0 when there is none, so "true" needs no case of its
  // own. "0.5" also stays below the limit and does not overwrite.
  return std::strtod(value->c_str(), nullptr) >= 1;
}

// Collects the lines of an upload body as clients send it, {"enc":false,"content":["...",...]},
// from the events of the program's own fast JSON reader, without building a JSON tree, so that
// the stand-in stays cheap next to the client a benchmark measures. Any other shape makes it
// refuse, and the body then goes to the full parser.
class PayloadLines final : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> lines;  // or, with enc:true, the base64 pieces
  // Tells an empty content array, which is a valid empty document, from a body with no content
  // member at all. Both leave lines empty.
  bool sawContent = false;
  bool base64 = false;  // "enc":true

  bool null() override { return false; }
  bool boolean(bool value) override {
    // Stored before the position is checked. That does no harm, because a false return makes
    // readPlainPayload drop the whole object.
    base64 = value;
    return depth_ == 1 && key_ == "enc";
  }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  // Accepts strings only as elements of the content array. A string directly in the outer object,
  // such as "enc":"x", is at depth 1 and refuses the body.
  bool string(string_t& value) override {
    if (depth_ != 2 || key_ != "content") return false;
    lines.push_back(std::move(value));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  // Only the outermost object reaches depth 1; an object nested in it or in the array gets a
  // higher depth and refuses the body.
  bool start_object(std::size_t) override { return ++depth_ == 1; }
  bool key(string_t& name) override {
    key_ = name;
    return depth_ == 1;
  }
  bool end_object() override { return --depth_ == 0; }
  // The array must be the value of "content" in the outer object. A body that is itself an array
  // arrives with an empty key_ and depth 1, and is refused.
  bool start_array(std::size_t) override {
    sawContent = sawContent || key_ == "content";
    return ++depth_ == 2 && key_ == "content";
  }
  bool end_array() override { return --depth_ == 1; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Number of open objects and arrays. For {"enc":false,"content":["a"]} it goes to 1 at the
  // brace, stays there for enc, goes to 2 at the bracket, where "a" is taken, and then back to 1
  // and 0. The handlers check it to hold the body to exactly this shape.
  int depth_ = 0;
  // The last key read. Keys are accepted in the outer object only, so while the array is open this
  // is still "content".
  std::string key_;
};

struct PlainPayload {
  std::vector<std::string> lines;  // or, with base64, the pieces
  bool base64 = false;
};

// Nothing means only that the body is not of the plain shape, not that it is invalid. upload then
// gives it to the full parser, which either reads it or words the refusal.
std::optional<PlainPayload> readPlainPayload(std::string_view body) {
  PayloadLines payload;
  if (atelier::ReadPlainJson(body, payload) != atelier::PlainJsonOutcome::Read || !payload.sawContent)
    return std::nullopt;
  return PlainPayload{std::move(payload.lines), payload.base64};
}

// Builds the result object shared by the single-document answers. An empty db means that the
// document is held by the namespace's own database, so ns is reported. Callers with binary content
// set "enc" afterwards, because it starts as false here.
Json documentResult(const std::string& ns, const std::string& docName, const std::string& ts,
                    const std::vector<std::string>& content, bool upToDate, const std::string& db = "") {
  return Json{{"name", docName}, {"db", db.empty() ? ns : db},         {"ts", ts},      {"upd", upToDate},
              {"cat", category(docName)}, {"status", ""}, {"enc", false}, {"flags", 0},
              {"content", content}};
}

// A class's text as the server holds it usually ends with one empty line.
std::vector<std::string> asServerText(const std::string& docName, std::vector<std::string> lines) {
  // Adds the line only when the last one is not empty yet, so text that already ends in an empty
  // line does not grow. An empty class gets one empty line. The stored lines are not touched,
  // since this works on a copy.
  if (!IsWebName(docName) && lowerExtension(docName) == "cls" && (lines.empty() || !lines.back().empty()))
    lines.emplace_back();
  return lines;
}

// Decides whether a compile has to add a Storage member. Because a class that has one gives false,
// a second compile of the same class adds nothing.
bool isPersistentClass(const std::string& docName, const std::vector<std::string>& lines) {
  if (IsWebName(docName) || lowerExtension(docName) != "cls") return false;
  bool persistent = false;
  for (const std::string& line : lines) {
    if (line.starts_with("Storage ")) return false;  // it has its Storage already
    // The loop goes on after a match, since a Storage line further down must still be able to turn
    // the answer into false.
    if (line.starts_with("Class ") && line.find("%Persistent") != std::string::npos) persistent = true;
  }
  return persistent;
}

// The Storage member a compile adds as the last member of a persistent class, the way a real
// server lays it out: one empty line before it, and one between its closing brace and the
// class's ("...","","Storage Default","{",...,"}","","}").
void addStorage(const std::string& docName, std::vector<std::string>& lines) {
  // Cuts off ".cls", which isPersistentClass has made sure of. "Pkg.Person.cls" gives the class
  // name Pkg.Person, the short name Person, the data name PersonDefaultData and the location
  // ^Pkg.PersonD.
  std::string className = docName.substr(0, docName.size() - 4);
  // For a class without a package rfind gives npos, and npos + 1 wraps to 0, so the short name is
  // the whole name.
  std::string shortName = className.substr(className.rfind('.') + 1);
  // One past the class's closing brace once the trailing empty lines are skipped. For {"Class A
  // ...","{","Property X;","","}",""} it goes from 6 to 5, and lines[4] is the brace.
  size_t closing = lines.size();
  while (closing > 0 && lines[closing - 1].empty()) --closing;
  if (closing == 0 || lines[closing - 1] != "}") return;
  size_t members = closing - 1;  // the members end here, less the empty lines before the brace
  while (members > 0 && lines[members - 1].empty()) --members;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(members), lines.begin() + static_cast<std::ptrdiff_t>(closing - 1));
  // The erase has moved the brace to index members, so closing is set again to one past it. The
  // old value would point beyond the place for the insertion.
  closing = members + 1;
  std::vector<std::string> storage = {"",
                                      "Storage Default",
                                      "{",
                                      fmt::format("<Data name=\"{}DefaultData\">", shortName),
                                      "<Value name=\"1\">",
                                      "<Value>%%CLASSNAME</Value>",
                                      "</Value>",
                                      "</Data>",
                                      fmt::format("<DataLocation>^{}D</DataLocation>", className),
                                      "<Type>%Storage.Persistent</Type>",
                                      "}",
                                      ""};
  // Inserts in front of the brace. The block brings its own first and last empty line, which gives
  // one empty line on each side of the Storage member.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(closing - 1), storage.begin(), storage.end());
}

Reply withHeader(Reply reply, std::string name, std::string value) {
  reply.headers.emplace_back(std::move(name), std::move(value));
  return reply;
}

// Picks the error by case: a document that does not exist, a class that fails, or anything else
// that fails, which is reported as a routine. A class is named without its extension, the other
// two with it.
Json compileError(const std::string& docName, bool missing) {
  std::string ext = lowerExtension(docName);
  // The extra 1 is the dot. A name with no extension, or one ending in a dot, is kept whole.
  std::string base = ext.empty() ? docName : docName.substr(0, docName.size() - ext.size() - 1);
  if (missing) {
    std::string text = fmt::format("ERROR #5001: Document '{}' does not exist", docName);
    return Json{{"error", text}, {"code", 5001}, {"domain", "%ObjectErrors"}, {"id", "GeneralError"}, {"params", {docName}}};
  }
  if (ext == "cls") {
    return Json{{"error", fmt::format("ERROR #5030: An error occurred while compiling class '{}'", base)},
                {"code", 5030},
                {"domain", "%ObjectErrors"},
                {"id", "ClassCompileError"},
                {"params", {base}}};
  }
  return Json{{"error", fmt::format("ERROR #5475: Error compiling routine: {}.", docName)},
              {"code", 5475},
              {"domain", "%ObjectErrors"},
              {"id", "RoutineCompileError"},
              {"params", {docName}}};
}

// Gives each queued reply once, in the order queued, and nothing when the queue is empty, so that
// the caller goes on to its next source. The queues are shared between requests, so the caller
// must hold mutex_.
std::optional<Reply> takeFirst(std::deque<Reply>& queue) {
  if (queue.empty()) return std::nullopt;
  Reply reply = std::move(queue.front());
  queue.pop_front();
  return reply;
}

bool containsMarker(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.find(kCompileErrorMarker) != std::string::npos) return true;
  return false;
}

}  // namespace

FakeIris::FakeIris(FakeIrisOptions options) : options_(std::move(options)) {
  FakeHttpServerOptions serverOptions;
  serverOptions.port = options_.port;
  serverOptions.latency = options_.latency;
  serverOptions.recordBodies = options_.recordBodies;
  serverOptions.keepRecords = options_.keepRecords;
  serverOptions.log = options_.log;
  serverOptions.certFile = options_.certFile;
  serverOptions.keyFile = options_.keyFile;
  // The callback captures this, so the object must stay at its address while the server runs. No
  // method here changes options_ later, which is why the handlers read it without taking mutex_.
  server_ = std::make_unique<FakeHttpServer>([this](const RecordedRequest& request) { return handle(request); },
                                             serverOptions);
  port_ = server_->port();
  // Handlers reach the server through this plain pointer. It is set after the server has been
  // constructed, and stats answers 503 while it is null.
  live_ = server_.get();
}

// The server stops (and its handlers finish) while server_ still points to it.
FakeIris::~FakeIris() = default;

bool FakeIris::listening() const { return server_->listening(); }
int FakeIris::port() const { return port_; }
std::string FakeIris::url() const { return server_->url(); }

// A fixed reply stays in force for later requests. Replies from the matching queue are used up
// first.
void FakeIris::SetServerInfoReply(Reply reply) {
  std::lock_guard lock(mutex_);
  serverInfoReply_ = std::move(reply);
}

// Keyed by name alone, so it holds in each namespace. An upload answered this way stores nothing,
// though UploadsOf still counts it.
void FakeIris::SetUploadReply(const std::string& docName, Reply reply) {
  std::lock_guard lock(mutex_);
  uploadReplies_[docName] = std::move(reply);
}

// Serves the work queue as well: pollWork gives this reply in place of its own and forgets the
// work. startWork does not look at it and still answers 202.
void FakeIris::SetCompileReply(Reply reply) {
  std::lock_guard lock(mutex_);
  compileReply_ = std::move(reply);
}

void FakeIris::QueueServerInfoReplies(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  queuedServerInfo_.insert(queuedServerInfo_.end(), replies.begin(), replies.end());
}

// Adds to what is already queued for the name. Once these replies are used up, uploads of it go on
// to the fixed reply or to normal handling.
void FakeIris::QueueUploadReplies(const std::string& docName, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  std::deque<Reply>& queue = queuedUploads_[docName];
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void FakeIris::QueueCompileReplies(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  queuedCompiles_.insert(queuedCompiles_.end(), replies.begin(), replies.end());
}

// Clamped so that the arithmetic in upload holds: 0 refuses nothing, and 100 refuses each upload
// that no scripted reply has answered.
void FakeIris::SetUploadRefusalPercent(int percent) {
  std::lock_guard lock(mutex_);
  uploadRefusalPercent_ = std::clamp(percent, 0, 100);
}

// Used only by polls of a test run that exists. Such a reply does not advance the run, so its
// results are still to come afterwards.
void FakeIris::QueueTestRunPollReplies(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  for (Reply& reply : replies) queuedTestPolls_.push_back(std::move(reply));
}

// Taken before the id is looked at, so the work or test run named in that request stays in place.
void FakeIris::QueueWorkCancelReplies(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  for (Reply& reply : replies) queuedWorkCancels_.push_back(std::move(reply));
}

// Sets the number, it does not add to it. The count is shared by all works and test runs, and
// polls for an unknown id do not use it up.
void FakeIris::AnswerWorkPollsBusy(int count) {
  std::lock_guard lock(mutex_);
  busyPolls_ = count;
}

// Replaces whatever is held under the key, including its binary content, database and cached JSON.
// The name is used as given, while names in requests first pass through StoredName, so it has to
// be given in its stored form.
void FakeIris::StoreDocument(const std::string& ns, const std::string& docName, std::vector<std::string> lines,
                             bool compiled) {
  std::lock_guard lock(mutex_);
  // Must come before the next statement, which moves the lines away.
  bool fails = containsMarker(lines);
  documents_[{ns, docName}] = StoredDoc{std::move(lines), timestamp(), fails, compiled};
}

void FakeIris::StoreDocumentIn(const std::string& ns, const std::string& db, const std::string& docName,
                               std::vector<std::string> lines) {
  std::lock_guard lock(mutex_);
  // Held by the database db but seen through ns, which is part of the key. Such a document counts
  // as compiled and is never marked as failing, even if its text has the marker.
  documents_[{ns, docName}] = StoredDoc{std::move(lines), timestamp(), false, true, db};
}

// The document need not exist yet. A lock goes ahead of a refusal set by RefuseDeletion, and it is
// only looked at when something is deleted.
void FakeIris::LockDocument(const std::string& ns, const std::string& docName) {
  std::lock_guard lock(mutex_);
  locked_.insert({ns, docName});
}

// The status text is sent inside a 200 answer, unlike a lock, which makes a single delete answer
// 423.
void FakeIris::RefuseDeletion(const std::string& ns, const std::string& docName, const std::string& status) {
  std::lock_guard lock(mutex_);
  deletionRefusals_[{ns, docName}] = status;
}

void FakeIris::QueueDeleteReplies(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  queuedDeletes_.insert(queuedDeletes_.end(), replies.begin(), replies.end());
}

bool FakeIris::IsCompiled(const std::string& ns, const std::string& docName) const {
  std::lock_guard lock(mutex_);
  auto found = documents_.find({ns, docName});
  return found != documents_.end() && found->second.compiled;
}

std::vector<ConsoleHandout> FakeIris::ConsoleHandouts() const {
  std::lock_guard lock(mutex_);
  return handouts_;
}

// Counts works that have not been given their final answer or been cancelled. Time alone ends
// nothing: a work whose duration has passed still counts until it is polled.
size_t FakeIris::WorksInProgress() const {
  std::lock_guard lock(mutex_);
  return works_.size() + testRuns_.size();
}

// Counts arrivals in all namespaces together, including uploads that were then refused or given a
// scripted reply. A name never uploaded gives a default UploadSeen.
FakeIris::UploadSeen FakeIris::UploadsOf(const std::string& docName) const {
  std::lock_guard lock(mutex_);
  auto found = uploadsByName_.find(docName);
  return found == uploadsByName_.end() ? UploadSeen{} : found->second;
}

std::vector<std::string> FakeIris::LastCompiledDocuments() const {
  std::lock_guard lock(mutex_);
  return lastCompiled_;
}

// Takes mutex_ itself, so route calls it before it locks or enters a handler that does.
void FakeIris::count(const std::string& kind) {
  std::lock_guard lock(mutex_);
  ++kinds_[kind];
}

// Nothing for a text document as well as for one that does not exist. When the options drop
// content, an uploaded binary document gives an empty string.
std::optional<std::string> FakeIris::StoredBytes(const std::string& ns, const std::string& docName) const {
  std::lock_guard lock(mutex_);
  auto found = documents_.find({ns, docName});
  if (found == documents_.end() || !found->second.binary) return std::nullopt;
  return found->second.bytes;
}

void FakeIris::StoreBinaryDocument(const std::string& ns, const std::string& docName, std::string bytes) {
  std::lock_guard lock(mutex_);
  // Binary documents start as neither failing nor compiled, and their lines stay empty.
  // StoredDocument therefore returns an empty list for them, not nothing.
  StoredDoc doc{{}, timestamp(), false, false};
  doc.binary = true;
  doc.bytes = std::move(bytes);
  documents_[{ns, docName}] = std::move(doc);
}

std::optional<std::vector<std::string>> FakeIris::StoredDocument(const std::string& ns, const std::string& docName) const {
  std::lock_guard lock(mutex_);
  auto found = documents_.find({ns, docName});
  if (found == documents_.end()) return std::nullopt;
  return found->second.lines;
}

size_t FakeIris::DocumentCount() const {
  std::lock_guard lock(mutex_);
  return documents_.size();
}

std::vector<RecordedRequest> FakeIris::Requests() const { return server_->Requests(); }
size_t FakeIris::RequestCount() const { return server_->RequestCount(); }
size_t FakeIris::ConnectionCount() const { return server_->ConnectionCount(); }
int FakeIris::MaxInFlight() const { return server_->MaxInFlight(); }

// Counts only the 503 answers made by the refusal percentage, not refusals that come from scripted
// replies.
long FakeIris::uploadsRefused() const {
  std::lock_guard lock(mutex_);
  return uploadsRefused_;
}

size_t FakeIris::SessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::string FakeIris::SessionCookieName() const { return fmt::format("CSPSESSIONID-SP-{}-UP-api-atelier-", port()); }

std::string FakeIris::Envelope(const nlohmann::json& result, const std::vector<std::string>& console,
                               const nlohmann::json& errors, const std::string& summary) {
  // The doubled braces are fmt's escape for single ones. Each part is dumped on its own, so
  // summary arrives quoted and escaped, and an empty console becomes [].
  return fmt::format(R"({{"status":{{"errors":{},"summary":{}}},"console":{},"result":{}}})", dumpJson(errors),
                     dumpJson(summary), dumpJson(console), dumpJson(result));
}

// This text also serves as a document's version, since upload compares If-None-Match with it.
// Under the fixed clock all documents have the same one, so a new upload leaves it unchanged.
std::string FakeIris::timestamp() const {
  if (options_.fixedClock) return "2026-12-16 10:11:12.345";
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  // Milliseconds are padded to three digits, so 7 becomes .007 and timestamps keep a constant
  // width.
  return fmt::format("{}.{:03}", text, millis);
}

Reply FakeIris::handle(const RecordedRequest& request) {
  // Comes first so that reading the statistics needs no credentials, does not count towards the
  // reset limit, and gets no session cookie.
  if (request.path == "/_fake/stats") return stats();
  if (options_.resetAfterRequests > 0) {
    std::lock_guard lock(mutex_);
    // The counter is compared before it goes up. With a limit of 3 the first three requests are
    // served, and the fourth and all later ones have their connection reset.
    if (requestsArrived_++ >= options_.resetAfterRequests) return Reply{.resetConnection = true};
  }
  // One of the two being set is enough to require credentials. A refused request never reaches
  // route, so it appears in no kind count and gets no cookie.
  if (!options_.user.empty() || !options_.password.empty()) {
    std::string expected = "Basic " + Base64(options_.user + ":" + options_.password);
    if (request.Header("authorization") != expected) return Reply{.status = 401, .body = "", .contentType = ""};
  }
  Reply reply = route(request);
  // Added to whatever route answered, scripted replies and 404 included.
  if (std::optional<std::string> cookie = newSessionCookie(request)) reply.headers.emplace_back("Set-Cookie", *cookie);
  return reply;
}

// Gives nothing when the request carries a session value handed out before, and otherwise starts a
// new session. An unknown value counts as no session, so the client is sent a fresh one.
std::optional<std::string> FakeIris::newSessionCookie(const RecordedRequest& request) {
  std::string name = SessionCookieName();
  std::string cookies = request.Header("cookie");
  std::lock_guard lock(mutex_);
  if (size_t at = cookies.find(name + "="); at != std::string::npos) {
    size_t begin = at + name.size() + 1;
    // When the cookie is the last in the header, find gives npos and the length is far too large.
    // substr then stops at the end of the string.
    std::string value = cookies.substr(begin, cookies.find(';', begin) - begin);
    if (sessions_.contains(value)) return std::nullopt;
  }
  // sessions_ only grows here, so its size gives each new session a different value. The port
  // makes up the last four digits.
  std::string value = fmt::format("{:016X}{:04X}", 0x5E5510A1D0000000ULL + sessions_.size() * 7919, port());
  sessions_.insert(value);
  return fmt::format("{}={}; path=/api/atelier/; httpOnly;", name, value);
}

const std::vector<std::string>& FakeIris::webAppsOf(const std::string& ns) const {
  // Static because the method returns a reference, which has to outlive the call.
  static const std::vector<std::string> none;
  auto found = options_.webApps.find(ns);
  return found == options_.webApps.end() ? none : found->second;
}

Reply FakeIris::route(const RecordedRequest& request) {
  if (request.path == kAtelierRoot && request.method == "GET") {
    count("info");
    std::lock_guard lock(mutex_);
    if (std::optional<Reply> queued = takeFirst(queuedServerInfo_)) return *queued;
    if (serverInfoReply_) return *serverInfoReply_;
    return serverInfo();
  }
  // /api/atelier/v1/{namespace}/doc/{name} and /api/atelier/v1/{namespace}/action/compile
  std::string versioned = std::string(kAtelierRoot) + "v1/";
  if (request.path.starts_with(versioned)) {
    // Split before decoding, so an encoded slash in a name does not end the namespace or the
    // action. The path /api/atelier/v1/USER/doc/A.cls gives the namespace USER and the action
    // "doc/A.cls".
    std::string rest = request.path.substr(versioned.size());
    size_t slash = rest.find('/');
    // Position 0 would mean an empty namespace, which falls through to the 404 at the end.
    if (slash != std::string::npos && slash > 0) {
      std::string ns = PercentDecode(rest.substr(0, slash));
      std::string action = rest.substr(slash + 1);
      if (action.starts_with("doc/") && action.size() > 4) {
        // Names are brought to the form used as keys in documents_ here, once for all three
        // methods. Handlers that read names from a body do it themselves.
        std::string docName = StoredName(PercentDecode(action.substr(4)), webAppsOf(ns));
        if (request.method == "PUT") {
          count("upload");
          return upload(request, ns, docName);
        }
        if (request.method == "GET") {
          count("get");
          return getDocument(ns, docName);
        }
        if (request.method == "DELETE") {
          count("delete_one");
          return deleteDocument(ns, docName);
        }
      }
      // Asks about another namespace than the one in the path: the path has %SYS, and the rest of
      // the action names the namespace whose web applications are listed.
      if (ns == "%SYS" && action.starts_with("cspapps/") && request.method == "GET" && options_.webAppsRoute) {
        count("cspapps");
        return jsonReply(200, WebAppsAnswer(webAppsOf(PercentDecode(action.substr(8))),
                                            QueryValue(request.query, "detail").value_or("") == "1"));
      }
      if (action.starts_with("docnames/") && request.method == "GET") {
        count("docnames");
        return listDocNames(request, ns, action.substr(9));
      }
      if (action == "docs" && request.method == "DELETE") {
        count("delete");
        return deleteDocuments(request, ns);
      }
      if (action == "action/compile" && request.method == "POST") {
        count("compile");
        return compile(request, ns);
      }
      // With this option off the request falls through to the 404, as on a server without the
      // endpoint. DELETE on the same path is matched earlier and does not depend on the option.
      if (action == "docs" && request.method == "POST" && options_.documentsEndpoint) {
        count("docs");
        return readDocuments(request, ns);
      }
      if (options_.workQueue && action == "work") {
        // The only wrong method answered with 405, and it is not counted under any kind. Elsewhere
        // a method that does not fit ends in the 404.
        if (request.method != "POST") return Reply{.status = 405, .body = "", .contentType = ""};
        count("work_start");
        return startWork(request, ns);
      }
      if (options_.workQueue && action.starts_with("work/") && action.size() > 5) {
        std::string id = PercentDecode(action.substr(5));
        if (request.method == "GET") {
          count("work_poll");
          return pollWork(id);
        }
        if (request.method == "DELETE") {
          count("work_cancel");
          return cancelWork(id);
        }
      }
    }
  }
  count("other");
  return HtmlReply(404, "Not Found");
}

Reply FakeIris::serverInfo() const {
  // The api number is more than a label: startWork refuses unit test requests when it is below 8.
  Json content = {{"version", options_.version},
                  {"id", "98E1697E-13F9-4D6A-8B73-827873D1D61C"},
                  {"api", options_.api},
                  {"features", Json::array({{{"name", "DEEPSEE"}, {"enabled", true}},
                                            {{"name", "ENSEMBLE"}, {"enabled", true}}})},
                  {"namespaces", options_.namespaces}};
  return jsonReply(200, Envelope(Json{{"content", content}}));
}

Reply FakeIris::upload(const RecordedRequest& request, const std::string& ns, const std::string& docName) {
  {
    // The lock covers only the scripted part. It is released at the end of this block, so large
    // bodies can be parsed in parallel.
    std::lock_guard lock(mutex_);
    UploadSeen& seen = uploadsByName_[docName];
    ++seen.count;
    seen.lastArrival = request.arrival;
    if (auto queue = queuedUploads_.find(docName); queue != queuedUploads_.end()) {
      // Returns before the percentage is worked out, so scripted uploads do not shift which of the
      // others are refused.
      if (std::optional<Reply> queued = takeFirst(queue->second)) return *queued;
    }
    if (auto scripted = uploadReplies_.find(docName); scripted != uploadReplies_.end()) return scripted->second;
    // The k-th upload is refused when k * percent / 100 steps up: an even spread.
    ++uploadsSeen_;
    // Integer division makes the step. At 30 percent the 4th upload is refused (120/100 = 1
    // against 90/100 = 0), then the 7th (2 against 1) and the 10th (3 against 2), which is three
    // in ten.
    if (uploadsSeen_ * uploadRefusalPercent_ / 100 > (uploadsSeen_ - 1) * uploadRefusalPercent_ / 100) {
      ++uploadsRefused_;
      return HtmlReply(503, "Service Unavailable");
    }
  }
  if (IsWebName(docName)) {
    // A web name outside the namespace's web applications is refused inside a 200 answer, through
    // the status field, and nothing is stored.
    if (!BelowWebApp(docName, webAppsOf(ns))) {
      Json result = documentResult(ns, docName, "", {}, false);
      result["status"] = InvalidWebNameStatus(docName);
      return jsonReply(200, Envelope(result));
    }
  }
  // The cheap path. Only when it gives nothing does the body go through the full parser below,
  // which accepts other shapes such as extra members.
  std::optional<PlainPayload> plain = readPlainPayload(request.body);
  std::vector<std::string> lines;
  std::optional<std::string> bytes;  // an enc:true body's
  if (plain && plain->base64) {
    bytes = atelier::DecodeBinaryPieces(plain->lines);
    if (!bytes) return badRequest("a piece of the content is not base64");
  } else if (plain) {
    lines = std::move(plain->lines);
  } else try {
    Json payload = Json::parse(request.body);
    if (!payload.is_object() || !payload.contains("content") || !payload["content"].is_array())
      return badRequest("the body must be an object with a \"content\" array");
    // Throws when enc is present but not a boolean, which the catch answers with 400. When it is
    // absent the content is taken as text.
    if (payload.value("enc", false)) {
      bytes = atelier::DecodeBinaryPieces(payload["content"].get<std::vector<std::string>>());
      if (!bytes) return badRequest("a piece of the content is not base64");
    } else {
      lines = payload["content"].get<std::vector<std::string>>();
    }
  } catch (const Json::exception& error) {
    return badRequest(fmt::format("invalid JSON body: {}", error.what()));
  }

  bool fails = containsMarker(lines);  // looked for once here, outside the lock
  // Comes after the marker search on purpose: a failing document still fails to compile when its
  // text is not kept.
  if (!options_.keepContent) lines = {};
  std::lock_guard lock(mutex_);
  auto existing = documents_.find({ns, docName});
  // A document that exists is replaced only if the client forces it or names the stored version in
  // If-None-Match. The check and the store happen under one lock, so two uploads of the same name
  // cannot both pass on the same version. The 409 carries the stored timestamp and lines.
  if (existing != documents_.end() && !overwriteAllowed(request) &&
      request.Header("if-none-match") != existing->second.ts) {
    const StoredDoc& stored = existing->second;
    return jsonReply(409, Envelope(documentResult(ns, docName, stored.ts, stored.lines, stored.compiled)));
  }
  // Decided before the store below, after which the document exists in both cases.
  int status = existing == documents_.end() ? 201 : 200;
  std::string ts = timestamp();
  // A document of a mapped database is stored back where it came from.
  std::string db = existing == documents_.end() ? "" : existing->second.db;
  // An upload makes the document uncompiled again. Building a new StoredDoc also drops the JSON
  // cached for the old text.
  StoredDoc stored{std::move(lines), ts, fails, false, db};
  if (bytes) {
    stored.binary = true;
    stored.bytes = options_.keepContent ? std::move(*bytes) : std::string();
  }
  documents_[{ns, docName}] = std::move(stored);
  Json answer = documentResult(ns, docName, ts, {}, false, db.empty() ? ns : db);
  answer["enc"] = bytes.has_value();
  return jsonReply(status, Envelope(answer));
}

// Sends text lines as they are stored, without the extra empty line that readDocuments adds to a
// class. Binary content is sent as base64 pieces with enc set to true.
Reply FakeIris::getDocument(const std::string& ns, const std::string& docName) const {
  std::lock_guard lock(mutex_);
  auto found = documents_.find({ns, docName});
  if (found == documents_.end()) return HtmlReply(404, "Not Found");
  const StoredDoc& doc = found->second;
  if (doc.binary) {
    Json result = documentResult(ns, docName, doc.ts, atelier::EncodeBinaryPieces(doc.bytes), doc.compiled);
    result["enc"] = true;
    return jsonReply(200, Envelope(result));
  }
  return jsonReply(200, Envelope(documentResult(ns, docName, doc.ts, doc.lines, doc.compiled)));
}

// Works out a whole compile in advance without changing a document: the console lines, the time
// each is due, the document each one finishes, and the errors. Callers then decide how far to
// carry it out.
FakeIris::CompileRun FakeIris::planCompile(const std::string& ns, const std::vector<std::string>& names,
                                           const std::string& flags, std::chrono::milliseconds duration) const {
  using std::chrono::milliseconds;
  std::string when = options_.fixedClock ? "12/16/2026 10:11:12" : [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local);
    return std::string(text);
  }();
  CompileRun run;
  run.ns = ns;
  run.lines = {{milliseconds(0), "", ""},
               {milliseconds(0), fmt::format("Compilation started on {} with qualifiers '{}'", when, flags), ""}};
  std::vector<ConsoleLine> middle;
  for (const std::string& name : names) {
    auto found = documents_.find({ns, name});
    // A static web file has nothing to compile; a page becomes a class.
    if (IsWebName(name) && !IsWebPage(name) && found != documents_.end()) continue;
    bool isClass = !IsWebName(name) && lowerExtension(name) == "cls";
    if (found != documents_.end()) {
      std::string text = isClass               ? "Compiling class " + name.substr(0, name.size() - 4)
                         : IsWebName(name) ? "Compiling file " + name
                                           : "Compiling routine " + name;
      // The third field names the document that counts as compiled once this line is due. It stays
      // empty for a failing one, so applyCompile leaves that document alone.
      middle.push_back({milliseconds(0), std::move(text), found->second.failsToCompile ? "" : name});
    }
    // A document that does not exist yields the error line only, while a failing one has its
    // "Compiling" line first.
    if (found == documents_.end() || found->second.failsToCompile) {
      Json error = compileError(name, found == documents_.end());
      middle.push_back({milliseconds(0), error["error"].get<std::string>(), ""});
      run.errors.push_back(std::move(error));
    }
  }
  // The lines between the first two and the last two come out evenly over the compile.
  for (size_t j = 0; j < middle.size(); ++j) {
    // With a duration of 900 ms and two lines in between, they are due at 300 and 600 ms, and the
    // last two lines at 900. Multiplying before dividing keeps the rounding small. A duration of 0
    // makes them all due at once.
    middle[j].due = duration * static_cast<int64_t>(j + 1) / static_cast<int64_t>(middle.size() + 1);
    run.lines.push_back(std::move(middle[j]));
  }
  if (run.errors.empty()) {
    double seconds = options_.fixedClock ? 0.012 : std::chrono::duration<double>(duration).count();
    run.lines.push_back({duration, fmt::format("Compilation finished successfully in {:.3f}s.", seconds), ""});
  } else {
    run.lines.push_back({duration, fmt::format("Detected {} errors during compilation.", run.errors.size()), ""});
    // The status summary repeats the first error only; the full list goes out in the errors.
    run.summary = run.errors[0]["error"].get<std::string>();
  }
  run.lines.push_back({duration, "", ""});
  return run;
}

// Carries out the first upTo lines of a plan and returns the names of the classes whose text it
// changed. The plan may be older than the documents, so each one is looked up again.
std::vector<std::string> FakeIris::applyCompile(const CompileRun& run, size_t upTo) {
  std::vector<std::string> storageChanged;
  for (size_t i = 0; i < upTo && i < run.lines.size(); ++i) {
    if (run.lines[i].compiles.empty()) continue;
    auto found = documents_.find({run.ns, run.lines[i].compiles});
    // The document may have been deleted between the start of the work and now.
    if (found == documents_.end()) continue;
    StoredDoc& doc = found->second;
    if (isPersistentClass(run.lines[i].compiles, doc.lines)) {
      addStorage(run.lines[i].compiles, doc.lines);
      // The text has changed, so the JSON cached by readDocuments no longer fits, and the new
      // timestamp lets a client see that its copy is out of date.
      doc.textJson.clear();
      doc.ts = timestamp();
      storageChanged.push_back(run.lines[i].compiles);
    }
    doc.compiled = true;
  }
  return storageChanged;
}

Reply FakeIris::compile(const RecordedRequest& request, const std::string& ns) {
  {
    std::lock_guard lock(mutex_);
    // A scripted reply returns before the body is read, so nothing is compiled and
    // LastCompiledDocuments keeps its earlier value.
    if (std::optional<Reply> queued = takeFirst(queuedCompiles_)) return *queued;
    if (compileReply_) return *compileReply_;
  }
  std::vector<std::string> names;
  if (std::optional<Reply> refused = parseNameList(request.body, names)) return *refused;
  for (std::string& name : names) name = StoredName(std::move(name), webAppsOf(ns));

  std::string flags = QueryValue(request.query, "flags").value_or("");
  std::lock_guard lock(mutex_);
  lastCompiled_ = names;
  // With a duration of 0 the plan is carried out at once, under the same lock, so no other request
  // sees a half-finished compile.
  CompileRun run = planCompile(ns, names, flags, std::chrono::milliseconds(0));
  applyCompile(run, run.lines.size());
  std::vector<std::string> console;
  for (const ConsoleLine& line : run.lines) console.push_back(line.text);
  // A failed compilation still answers 200, with the errors in the status.
  return jsonReply(200, Envelope(Json{{"content", Json::array()}}, console, run.errors, run.summary));
}

Reply FakeIris::readDocuments(const RecordedRequest& request, const std::string& ns) const {
  std::vector<std::string> names;
  if (std::optional<Reply> refused = readNameList(request, names)) return *refused;
  // The server's own order, once per name.
  std::set<std::string> wanted;
  // The set sorts the names and drops duplicates. As it holds stored names, two spellings that
  // StoredName maps to one name give one entry.
  for (std::string& name : names) wanted.insert(StoredName(std::move(name), webAppsOf(ns)));
  std::string body = R"({"status":{"errors":[],"summary":""},"console":[],"result":{"content":[)";
  std::lock_guard lock(mutex_);
  for (const std::string& name : wanted) {
    // The body ends in "[" before the first entry and in "}" after each one, so the last character
    // tells whether a comma is needed.
    if (body.back() == '}') body += ',';
    auto found = documents_.find({ns, name});
    if (found == documents_.end()) {
      // An unknown name keeps its place in the answer with an error status. It does not turn the
      // whole reply into a 404.
      body += dumpJson(Json{{"name", name}, {"db", ""}, {"ts", ""}, {"cat", category(name)},
                            {"status", fmt::format("ERROR #16005: Document '{}' does NOT exist", name)},
                            {"enc", false}, {"content", ""}, {"console", Json::array()}});
      continue;
    }
    const StoredDoc& doc = found->second;
    // The dumped content is kept with the document, so repeated reads do not encode it again. It
    // is filled in under mutex_, and code that changes the lines in place must clear it, as
    // applyCompile does.
    if (doc.textJson.empty())
      doc.textJson =
          doc.binary ? dumpJson(atelier::EncodeBinaryPieces(doc.bytes)) : dumpJson(asServerText(name, doc.lines));
    // Names, databases and content are put in as dumped JSON. The timestamp and the category go in
    // unescaped because they are made here from plain characters.
    fmt::format_to(std::back_inserter(body),
                   R"({{"name":{},"db":{},"ts":"{}","upd":{},"cat":"{}","status":"","enc":{},"content":{},)"
                   R"("console":[]}})",
                   dumpJson(name), dumpJson(doc.db.empty() ? ns : doc.db), doc.ts, doc.compiled, category(name),
                   doc.binary, doc.textJson);
  }
  body += "]}}";
  return jsonReply(200, std::move(body));
}

// GET .../docnames/{cat}/{type}: every document the namespace sees, in name order, with the
// database that holds it. A "*" matches any category or type.
Reply FakeIris::listDocNames(const RecordedRequest& request, const std::string& ns, const std::string& filter) const {
  size_t slash = filter.find('/');
  // Without a slash the count is npos, so the whole filter is the category and the type matches
  // everything.
  std::string cat = PercentDecode(filter.substr(0, slash));
  std::string type = slash == std::string::npos ? "*" : PercentDecode(filter.substr(slash + 1));
  if (type.empty()) type = "*";
  std::string body = R"({"status":{"errors":[],"summary":""},"console":[],"result":{"content":[)";
  std::lock_guard lock(mutex_);
  for (const auto& [key, doc] : documents_) {
    if (key.first != ns) continue;
    if (cat != "*" && category(key.second) != cat) continue;
    // The type may be a comma list of extensions (js,css).
    if (type != "*" && ("," + type + ",").find("," + lowerExtension(key.second) + ",") == std::string::npos) continue;
    if (body.back() == '}') body += ',';
    fmt::format_to(std::back_inserter(body), R"({{"name":{},"cat":"{}","ts":"{}","upd":{},"db":{},"gen":false}})",
                   dumpJson(key.second), category(key.second), doc.ts, doc.compiled,
                   dumpJson(doc.db.empty() ? ns : doc.db));
  }
  (void)request;  // ?generated=1 would add generated documents; the stand-in has none
  body += "]}}";
  return jsonReply(200, std::move(body));
}

// Returns the reason a document cannot be deleted, or nothing. Both delete handlers use it, so a
// locked document gets the same text from either.
std::optional<std::string> FakeIris::deletionRefusal(const std::string& ns, const std::string& docName) const {
  if (locked_.contains({ns, docName})) {
    std::string className = lowerExtension(docName) == "cls" ? docName.substr(0, docName.size() - 4) : docName;
    return fmt::format("ERROR #5803: Failed to acquire exclusive lock on instance of '{}'", className);
  }
  if (auto refusal = deletionRefusals_.find({ns, docName}); refusal != deletionRefusals_.end()) return refusal->second;
  return std::nullopt;
}

// DELETE .../doc/{name}: the document envelope; 404 when it does not exist, 423 when locked.
Reply FakeIris::deleteDocument(const std::string& ns, const std::string& docName) {
  std::lock_guard lock(mutex_);
  auto found = documents_.find({ns, docName});
  if (found == documents_.end()) {
    std::string text = fmt::format("ERROR #16005: Document '{}' does NOT exist", docName);
    return jsonReply(404, Envelope(Json::object(), {}, Json::array({text}), text));
  }
  std::string db = found->second.db.empty() ? ns : found->second.db;
  if (locked_.contains({ns, docName})) {
    // Always has a value here, because the name was just found in locked_ and that is the first
    // case deletionRefusal tests.
    std::string text = *deletionRefusal(ns, docName);
    return jsonReply(423, Envelope(Json::object(), {}, Json::array({text}), text));
  }
  if (std::optional<std::string> refusal = deletionRefusal(ns, docName)) {
    Json result = {{"name", docName}, {"db", db}, {"ts", found->second.ts}, {"cat", category(docName)},
                   {"status", *refusal}, {"enc", false}, {"flags", 0}, {"content", Json::array()}};
    return jsonReply(200, Envelope(result));
  }
  // Built before the erase, which invalidates found.
  Json result = documentResult(ns, docName, found->second.ts, {}, false, db);
  documents_.erase(found);
  return jsonReply(200, Envelope(result));
}

// DELETE .../docs with a JSON array of names: one {"name","db","status"} per name, in the
// request's order; one name that cannot go does not stop the others.
Reply FakeIris::deleteDocuments(const RecordedRequest& request, const std::string& ns) {
  {
    std::lock_guard lock(mutex_);
    if (std::optional<Reply> queued = takeFirst(queuedDeletes_)) return *queued;
  }
  std::vector<std::string> names;
  if (std::optional<Reply> refused = readNameList(request, names)) return *refused;
  for (std::string& name : names) name = StoredName(std::move(name), webAppsOf(ns));
  std::string body = R"({"status":{"errors":[],"summary":""},"console":[],"result":[)";
  // Appends one entry, with the same comma test as in readDocuments. Here the entries stand
  // directly in result, without a content member.
  auto item = [&body](const std::string& name, const std::string& db, const std::string& status) {
    if (body.back() == '}') body += ',';
    fmt::format_to(std::back_inserter(body), R"({{"name":{},"db":{},"status":{}}})", dumpJson(name), dumpJson(db),
                   dumpJson(status));
  };
  std::lock_guard lock(mutex_);
  for (const std::string& name : names) {
    auto found = documents_.find({ns, name});
    if (found == documents_.end()) {
      item(name, "", fmt::format("ERROR #16005: Document '{}' does NOT exist", name));
      continue;
    }
    // Copied, because the entry is erased before item reports the database.
    std::string db = found->second.db.empty() ? ns : found->second.db;
    if (std::optional<std::string> refusal = deletionRefusal(ns, name)) {
      item(name, db, *refusal);
      continue;
    }
    // Takes effect at once, so a name listed twice is deleted the first time and reported as not
    // existing the second.
    documents_.erase(found);
    item(name, db, "");
  }
  body += "]}";
  return jsonReply(200, std::move(body));
}

// Plans the compile and answers 202 straight away with the work's id in Location. Documents change
// only when pollWork gives its final answer or cancelWork stops the work.
Reply FakeIris::startWork(const RecordedRequest& request, const std::string& ns) {
  std::vector<std::string> names;
  std::string flags = "ck";
  try {
    Json body = Json::parse(request.body);
    if (body.is_object() && body.contains("request") && body["request"] == "unittest") {
      // Older servers do not know the request: they answer as a server without the queue.
      if (options_.api < 8) return HtmlReply(404, "Not Found");
      // This call takes mutex_ itself, so it has to come before the lock further down.
      return startUnitTestWork(body, ns);
    }
    // value throws when "request" is not a string, and get does the same for the names and flags
    // below. The catch turns these into a 400.
    if (!body.is_object() || body.value("request", "") != "compile" || !body.contains("documents") ||
        !body["documents"].is_array())
      return badRequest("the body must be an object with \"request\":\"compile\" and a \"documents\" array");
    names = body["documents"].get<std::vector<std::string>>();
    for (std::string& name : names) name = StoredName(std::move(name), webAppsOf(ns));
    if (body.contains("flags")) flags = body["flags"].get<std::string>();
  } catch (const Json::exception& error) {
    return badRequest(fmt::format("invalid JSON body: {}", error.what()));
  }
  std::lock_guard lock(mutex_);
  lastCompiled_ = names;
  // Compiles and test runs draw from the same counter, so an id is found in at most one of the two
  // maps.
  std::string id = std::to_string(nextWorkId_++);
  // Which documents exist and which fail is settled here. An upload made while the work runs does
  // not change its console or its errors.
  works_[id] = Work{planCompile(ns, names, flags, options_.compileDuration), std::chrono::steady_clock::now(), 0};
  return withHeader(jsonReply(202, Envelope(Json{{"content", Json::object()}})), "Location", id);
}

Reply FakeIris::pollWork(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = works_.find(id);
  auto testRun = testRuns_.find(id);
  if (found == works_.end() && testRun == testRuns_.end()) {
    std::string text = fmt::format("ERROR #5001: Work '{}' does not exist", id);
    return jsonReply(404, Envelope(Json::object(), {}, Json::array({text}), text));
  }
  // A busy answer hands out nothing, so the lines due now come with a later poll.
  if (busyPolls_ > 0) {
    --busyPolls_;
    return withHeader(jsonReply(423, Envelope(Json{{"content", Json::object()}})), "Retry-After", "1");
  }
  if (testRun != testRuns_.end()) {
    if (std::optional<Reply> queued = takeFirst(queuedTestPolls_)) return *queued;
    return pollTestRun(testRun);
  }
  // The work is erased together with this reply, so a second poll of the same id gets 404, and
  // nothing is compiled.
  if (compileReply_) {
    works_.erase(found);
    return *compileReply_;
  }
  Work& work = found->second;
  auto now = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - work.started);
  std::vector<std::string> console;
  // The lines are in order of their due times, so the loop can stop at the first one not due. With
  // lines due at 0, 0, 300, 600, 900 and 900 ms, a poll at 350 ms gets three and one at 950 ms the
  // other three.
  while (work.handedOut < work.run.lines.size() && work.run.lines[work.handedOut].due <= elapsed)
    console.push_back(work.run.lines[work.handedOut++].text);
  // A poll with no new lines is recorded too, with an empty list.
  if (options_.keepRecords) handouts_.push_back(ConsoleHandout{now, console});
  // Lines still to come mean that the work is running. The client sees this from Retry-After,
  // which the final answer does not have.
  if (work.handedOut < work.run.lines.size()) {
    return withHeader(jsonReply(200, Envelope(Json{{"content", Json::object()}}, console)), "Retry-After",
                      std::to_string(options_.retryAfterSeconds));
  }
  // The final answer; the server forgets the work once it has given it.
  Json content = Json::array();
  // The whole compile is applied here, not line by line as the console goes out. Classes that
  // gained a Storage member are listed, so that the client knows to fetch them again.
  for (const std::string& name : applyCompile(work.run, work.run.lines.size()))
    content.push_back(Json{{"name", name}, {"status", ""}, {"content", Json::array()}});
  Reply reply = jsonReply(200, Envelope(Json{{"content", content}}, console, work.run.errors, work.run.summary));
  // Comes after the reply is built, because work refers into the erased entry.
  works_.erase(found);
  return reply;
}

Reply FakeIris::cancelWork(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (std::optional<Reply> queued = takeFirst(queuedWorkCancels_)) return *queued;
  // A cancelled test run hands out nothing more; what it already ran stays run.
  if (testRuns_.erase(id) > 0) return jsonReply(200, Envelope(Json{{"content", Json::object()}}));
  auto found = works_.find(id);
  if (found == works_.end()) {
    std::string text = fmt::format("ERROR #5001: Work '{}' does not exist", id);
    return jsonReply(404, Envelope(Json::object(), {}, Json::array({text}), text));
  }
  // What was compiled before the cancel stays compiled.
  Work& work = found->second;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - work.started);
  // Counted from the elapsed time, not from what polls have fetched. With lines due at 0, 0, 300
  // and 600 ms, a cancel at 350 ms gives 3, so the first document is compiled and the second is
  // not, even if no poll was made.
  size_t due = 0;
  while (due < work.run.lines.size() && work.run.lines[due].due <= elapsed) ++due;
  applyCompile(work.run, due);
  works_.erase(found);
  return jsonReply(200, Envelope(Json{{"content", Json::object()}}));
}

// ---- unit tests through the work queue ------------------------------------------------------

void FakeIris::AddTestClass(TestClassScript testClass) {
  std::lock_guard lock(mutex_);
  std::string name = testClass.name;
  // Replaces an earlier script for the same class. Runs already started keep the results they were
  // given at their start.
  testClasses_[name] = std::move(testClass);
}

void FakeIris::SetUnitTestPolls(int polls) {
  std::lock_guard lock(mutex_);
  // At least 1, because pollTestRun divides by it. The value is copied into a run when it starts,
  // so a change affects later runs only.
  unitTestPolls_ = std::max(1, polls);
}

// One entry per class asked for: the class name alone, or with the chosen methods as "Pkg.T:A,B".
std::vector<std::string> FakeIris::LastUnitTestRequest() const {
  std::lock_guard lock(mutex_);
  return lastUnitTest_;
}

namespace {

// The result of one test method and the console lines its run wrote, as a server words them:
// its members in a server's order (class, method, status, duration, failures, error).
std::pair<OrderedJson, std::vector<std::string>> methodResult(const std::string& className,
                                                               const TestMethodScript& method) {
  // Console lines and labels carry the Test prefix, while the result's method member has the name
  // without it.
  const std::string test = "Test" + method.name;
  // Status 1 is passed, 0 failed and 2 skipped; it starts as passed, and the cases below change
  // it.
  OrderedJson result = {{"class", className}, {"method", method.name}, {"status", 1},
                        {"duration", method.durationMs}, {"failures", OrderedJson::array()}};
  auto assertion = [&](std::string madeUp) { return method.assertion.empty() ? madeUp : method.assertion; };
  std::vector<std::string> console = {fmt::format("    {}() begins ...", test)};
  switch (method.ending) {
    case TestEnding::Pass:
      console.push_back(fmt::format("      AssertEquals:{} holds (passed)", method.name));
      console.push_back(fmt::format("    {} passed", test));
      break;
    case TestEnding::Fail:
      result["status"] = 0;
      // For the class Pkg.T and the method Add the location is the document Pkg.T.1.int, the label
      // zTestAdd and the offset 3.
      result["failures"].push_back(
          {{"message", assertion(fmt::format("AssertEquals: {} should hold", method.name))},
           {"location", {{"document", className + ".1.int"}, {"label", "z" + test}, {"offset", 3}}}});
      console.push_back(fmt::format("      AssertEquals:{} should hold (failed)  <<====", method.name));
      console.push_back(fmt::format("    {} failed", test));
      break;
    case TestEnding::FailNoLocation:
      result["status"] = 0;
      result["failures"].push_back({{"message", assertion(fmt::format("AssertTrue: {} should be true", method.name))}});
      console.push_back(fmt::format("      AssertTrue:{} should be true (failed)  <<====", method.name));
      console.push_back(fmt::format("    {} failed", test));
      break;
    case TestEnding::Error:
      result["status"] = 0;
      // An error is reported in its own member, and failures stays empty.
      result["error"] = fmt::format("ERROR #5002: ObjectScript error: <UNDEFINED>z{}+2^{}.1 *x", test, className);
      console.push_back(fmt::format("      LogStateStatus:{} (failed)  <<====", result["error"].get<std::string>()));
      console.push_back(fmt::format("    {} failed", test));
      break;
    case TestEnding::Skip:
      result["status"] = 2;
      console.push_back(fmt::format("    {} skipped", test));
      break;
  }
  // Scripted text goes over whatever the case above produced. The status is not touched, so a
  // passing method can carry an error text.
  if (!method.error.empty()) result["error"] = method.error;
  if (method.console) console = *method.console;
  return {std::move(result), std::move(console)};
}

}  // namespace

Reply FakeIris::startUnitTestWork(const Json& body, const std::string& ns) {
  constexpr const char* kShape =
      "the body must be {\"request\":\"unittest\",\"tests\":[{\"class\":NAME,\"methods\":[...]}...]}";
  if (!body.contains("tests") || !body["tests"].is_array()) return badRequest(kShape);
  // The whole body is checked before anything changes, so a refused request leaves
  // LastUnitTestRequest as it was.
  for (const Json& test : body["tests"]) {
    if (!test.is_object() || !test.contains("class") || !test["class"].is_string()) return badRequest(kShape);
    if (test.contains("methods") && !(test["methods"].is_array() &&
                                      std::all_of(test["methods"].begin(), test["methods"].end(),
                                                  [](const Json& m) { return m.is_string(); })))
      return badRequest(kShape);
  }
  (void)ns;  // test classes are scripted for every namespace
  std::lock_guard lock(mutex_);
  TestRun run;
  run.polls = unitTestPolls_;
  lastUnitTest_.clear();
  for (const Json& test : body["tests"]) {
    const std::string className = test["class"].get<std::string>();
    // Classes without a script are listed as well. floodedTestPoll takes its class names from
    // here, so it works with no script at all.
    run.classes.push_back(className);
    // An absent list and an empty one both mean all methods. The set sorts the names and drops
    // duplicates, so ["B","A"] is recorded as A,B.
    std::set<std::string> only;
    if (test.contains("methods")) only = test["methods"].get<std::set<std::string>>();
    lastUnitTest_.push_back(only.empty() ? className
                                         : className + ":" + fmt::format("{}", fmt::join(only, ",")));
    auto known = testClasses_.find(className);
    if (known == testClasses_.end()) continue;  // a class the server does not have is passed over
    OrderedJson classResult = {
        {"class", className}, {"status", 1}, {"duration", 0.0}, {"failures", OrderedJson::array()}};
    double total = 0;
    for (const TestMethodScript& method : known->second.methods) {
      // Methods run in the script's order, not the request's. A requested method that the script
      // does not have is passed over.
      if (!only.empty() && !only.contains(method.name)) continue;
      auto [result, console] = methodResult(className, method);
      total += method.durationMs;
      // Only status 0 fails the class; a skipped method leaves it passed. The class's failures
      // name the methods that failed.
      if (result["status"] == 0) {
        classResult["status"] = 0;
        classResult["failures"].push_back({{"message", method.name}});
      }
      run.items.push_back({std::move(result), std::move(console)});
    }
    // The scripted duration, if there is one, else the sum over the methods that were run.
    classResult["duration"] = known->second.durationMs.value_or(total);
    std::string verdict = classResult["status"] == 1 ? "passed" : "failed";
    std::vector<std::string> closing = {fmt::format("  {} {}", className, verdict)};
    if (known->second.console) closing = *known->second.console;
    // The class's own result comes after those of its methods, and since items go out in order the
    // client gets it last.
    run.items.push_back({std::move(classResult), std::move(closing)});
  }
  std::string id = std::to_string(nextWorkId_++);
  testRuns_[id] = std::move(run);
  return withHeader(jsonReply(202, Envelope(Json{{"content", Json::object()}})), "Location", id);
}

// Hands out the next share of a run's results, which were all worked out at its start. The
// iterator must be valid, and the run is erased through it on the last poll.
Reply FakeIris::pollTestRun(std::map<std::string, TestRun>::iterator found) {
  TestRun& run = found->second;
  // A flooded run never reaches its last poll, so only a cancel ends it.
  if (options_.unitTestFlood > 0 && !run.classes.empty()) return floodedTestPoll(run);
  ++run.pollsSeen;
  const bool last = run.pollsSeen >= run.polls;
  // The k-th of n polls has handed out the first ceil(k * total / n) items.
  size_t total = run.items.size();
  // Adding polls - 1 before the division rounds up. Five items over two polls give (5 + 1) / 2 = 3
  // on the first, and the last poll takes the other two.
  size_t upTo = last ? total
                      : std::min(total, (static_cast<size_t>(run.pollsSeen) * total + run.polls - 1) /
                                            static_cast<size_t>(run.polls));
  OrderedJson results = OrderedJson::array();
  std::vector<std::string> console;
  for (; run.handedOut < upTo; ++run.handedOut) {
    TestItem& item = run.items[run.handedOut];
    // Moving the result out is possible because handedOut only goes forward, so an item is never
    // sent twice.
    results.push_back(std::move(item.result));
    console.insert(console.end(), item.console.begin(), item.console.end());
  }
  // The envelope written by hand: Envelope would sort the results' members.
  std::string body = fmt::format(R"({{"status":{{"errors":[],"summary":""}},"console":{},"result":{}}})",
                                 dumpJson(console), results.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  Reply reply = jsonReply(200, std::move(body));
  if (!last) return withHeader(std::move(reply), "Retry-After", std::to_string(options_.retryAfterSeconds));
  // run refers into this entry, so nothing may read it after this line.
  testRuns_.erase(found);  // forgotten after the final answer
  return reply;
}

Reply FakeIris::floodedTestPoll(const TestRun& run) {
  std::string results;
  for (int i = 0; i < options_.unitTestFlood; ++i) {
    // Takes the classes in turn, and the caller has checked that there is at least one. The
    // counter goes on over polls and runs, so method names do not repeat: with the classes A and B
    // and a flood of 3, the first poll gives A/M0, B/M1 and A/M2, and the next starts at B/M3.
    const std::string& className = run.classes[static_cast<size_t>(floodedResults_) % run.classes.size()];
    results += fmt::format(R"({}{{"class":{},"method":"M{}","status":1,"duration":0.5,"failures":[]}})",
                           results.empty() ? "" : ",", dumpJson(className), floodedResults_);
    ++floodedResults_;
  }
  std::string body = R"({"status":{"errors":[],"summary":""},"console":[],"result":[)" + results + "]}";
  return withHeader(jsonReply(200, std::move(body)), "Retry-After", std::to_string(options_.retryAfterSeconds));
}

Reply FakeIris::stats() const {
  const FakeHttpServer* server = live_;
  if (server == nullptr) return HtmlReply(503, "Service Unavailable");
  // DocumentCount, SessionCount and uploadsRefused each take mutex_, so this object is built
  // before the lock below; a non-recursive mutex must not be locked twice by one thread.
  Json body = {{"requests", server->RequestCount()},
               {"connections", server->ConnectionCount()},
               {"max_in_flight", server->MaxInFlight()},
               {"documents", DocumentCount()},
               {"sessions", SessionCount()},
               {"uploads_refused", uploadsRefused()}};
  std::lock_guard lock(mutex_);
  // A kind shows up, for example as kind_upload, only once a request of that kind has come in.
  for (const auto& [kind, number] : kinds_) body["kind_" + kind] = number;
  body["last_compile"] = lastCompiled_;
  return jsonReply(200, body.dump());
}

}  // namespace docferry::fakes
