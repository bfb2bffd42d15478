#include "fakes/fake_iris.h"

#include "util/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace docferry::fakes {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kAtelierRoot = "/api/atelier/";
constexpr std::string_view kCompileErrorMarker = "COMPILE_ERROR";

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

std::string lowerExtension(const std::string& docName) {
  size_t dot = docName.rfind('.');
  std::string ext = dot == std::string::npos ? "" : docName.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string category(const std::string& docName) {
  std::string ext = lowerExtension(docName);
  if (ext == "cls") return "CLS";
  if (ext == "mac" || ext == "int" || ext == "inc" || ext == "bas" || ext == "mvb") return "RTN";
  return "OTH";
}

// The server reads ignoreConflict as a number: "1" overwrites; "true", "0" or nothing do not.
bool overwriteAllowed(const RecordedRequest& request) {
  std::optional<std::string> value = QueryValue(request.query, "ignoreConflict");
  if (!value || value->empty()) return false;
  return std::strtod(value->c_str(), nullptr) >= 1;
}

// Reads the upload body as clients send it, {"enc":false,"content":["...",...]}, without
// building a JSON tree, so that the stand-in stays cheap next to the client a benchmark
// measures. Any other shape (or anything odd) returns nullopt and goes to the full parser.
class PlainPayloadReader {
 public:
  explicit PlainPayloadReader(std::string_view text) : text_(text) {}

  std::optional<std::vector<std::string>> Read() {
    std::vector<std::string> lines;
    if (!literal("{") || !literal("\"enc\"") || !literal(":") || !literal("false") || !literal(",") ||
        !literal("\"content\"") || !literal(":") || !literal("["))
      return std::nullopt;
    if (!literal("]")) {
      do {
        if (!string(lines.emplace_back())) return std::nullopt;
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    if (!literal("}")) return std::nullopt;
    skipBlanks();
    if (pos_ != text_.size()) return std::nullopt;
    return lines;
  }

 private:
  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(std::string_view expected) {
    skipBlanks();
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }
  bool hex4(unsigned& value) {
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int digit = std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }

  bool string(std::string& out) {
    if (!literal("\"")) return false;
    while (pos_ < text_.size()) {
      size_t run = pos_;
      while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' && static_cast<unsigned char>(text_[run]) >= 0x20)
        ++run;
      out.append(text_, pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x20) return false;
      if (text_[pos_++] == '"') return true;
      if (pos_ >= text_.size()) return false;
      switch (char escaped = text_[pos_++]) {
        case '"': case '\\': case '/': out += escaped; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (text_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

Json documentResult(const std::string& ns, const std::string& docName, const std::string& ts,
                    const std::vector<std::string>& content) {
  return Json{{"name", docName}, {"db", ns},         {"ts", ts},      {"upd", true},
              {"cat", category(docName)}, {"status", ""}, {"enc", false}, {"flags", 0},
              {"content", content}};
}

Json compileError(const std::string& docName, bool missing) {
  std::string ext = lowerExtension(docName);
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
  server_ = std::make_unique<FakeHttpServer>([this](const RecordedRequest& request) { return handle(request); },
                                             serverOptions);
  port_ = server_->port();
  live_ = server_.get();
}

// The server stops (and its handlers finish) while server_ still points to it.
FakeIris::~FakeIris() = default;

bool FakeIris::listening() const { return server_->listening(); }
int FakeIris::port() const { return port_; }
std::string FakeIris::url() const { return server_->url(); }

void FakeIris::SetServerInfoReply(Reply reply) {
  std::lock_guard lock(mutex_);
  serverInfoReply_ = std::move(reply);
}

void FakeIris::SetUploadReply(const std::string& docName, Reply reply) {
  std::lock_guard lock(mutex_);
  uploadReplies_[docName] = std::move(reply);
}

void FakeIris::SetCompileReply(Reply reply) {
  std::lock_guard lock(mutex_);
  compileReply_ = std::move(reply);
}

void FakeIris::QueueServerInfoReplies(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  queuedServerInfo_.insert(queuedServerInfo_.end(), replies.begin(), replies.end());
}

void FakeIris::QueueUploadReplies(const std::string& docName, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  std::deque<Reply>& queue = queuedUploads_[docName];
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void FakeIris::QueueCompileReplies(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  queuedCompiles_.insert(queuedCompiles_.end(), replies.begin(), replies.end());
}

void FakeIris::SetUploadRefusalPercent(int percent) {
  std::lock_guard lock(mutex_);
  uploadRefusalPercent_ = std::clamp(percent, 0, 100);
}

void FakeIris::StoreDocument(const std::string& ns, const std::string& docName, std::vector<std::string> lines) {
  std::lock_guard lock(mutex_);
  bool fails = containsMarker(lines);
  documents_[{ns, docName}] = StoredDoc{std::move(lines), timestamp(), fails};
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
  return fmt::format(R"({{"status":{{"errors":{},"summary":{}}},"console":{},"result":{}}})", dumpJson(errors),
                     dumpJson(summary), dumpJson(console), dumpJson(result));
}

std::string FakeIris::timestamp() const {
  if (options_.fixedClock) return "2026-12-16 10:11:12.345";
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return fmt::format("{}.{:03}", text, millis);
}

Reply FakeIris::handle(const RecordedRequest& request) {
  if (request.path == "/_fake/stats") return stats();
  if (!options_.user.empty() || !options_.password.empty()) {
    std::string expected = "Basic " + Base64(options_.user + ":" + options_.password);
    if (request.Header("authorization") != expected) return Reply{.status = 401, .body = "", .contentType = ""};
  }
  Reply reply = route(request);
  if (std::optional<std::string> cookie = newSessionCookie(request)) reply.headers.emplace_back("Set-Cookie", *cookie);
  return reply;
}

std::optional<std::string> FakeIris::newSessionCookie(const RecordedRequest& request) {
  std::string name = SessionCookieName();
  std::string cookies = request.Header("cookie");
  std::lock_guard lock(mutex_);
  if (size_t at = cookies.find(name + "="); at != std::string::npos) {
    size_t begin = at + name.size() + 1;
    std::string value = cookies.substr(begin, cookies.find(';', begin) - begin);
    if (sessions_.contains(value)) return std::nullopt;
  }
  std::string value = fmt::format("{:016X}{:04X}", 0x5E5510A1D0000000ULL + sessions_.size() * 7919, port());
  sessions_.insert(value);
  return fmt::format("{}={}; path=/api/atelier/; httpOnly;", name, value);
}

Reply FakeIris::route(const RecordedRequest& request) {
  if (request.path == kAtelierRoot && request.method == "GET") {
    std::lock_guard lock(mutex_);
    if (std::optional<Reply> queued = takeFirst(queuedServerInfo_)) return *queued;
    if (serverInfoReply_) return *serverInfoReply_;
    return serverInfo();
  }
  // /api/atelier/v1/{namespace}/doc/{name} and /api/atelier/v1/{namespace}/action/compile
  std::string versioned = std::string(kAtelierRoot) + "v1/";
  if (request.path.starts_with(versioned)) {
    std::string rest = request.path.substr(versioned.size());
    size_t slash = rest.find('/');
    if (slash != std::string::npos && slash > 0) {
      std::string ns = PercentDecode(rest.substr(0, slash));
      std::string action = rest.substr(slash + 1);
      if (action.starts_with("doc/") && action.size() > 4) {
        std::string docName = PercentDecode(action.substr(4));
        if (request.method == "PUT") return upload(request, ns, docName);
        if (request.method == "GET") return getDocument(ns, docName);
      }
      if (action == "action/compile" && request.method == "POST") return compile(request, ns);
    }
  }
  return HtmlReply(404, "Not Found");
}

Reply FakeIris::serverInfo() const {
  Json content = {{"version", options_.version},
                  {"id", "98E1697E-13F9-4D6A-8B73-827873D1D61C"},
                  {"api", 8},
                  {"features", Json::array({{{"name", "DEEPSEE"}, {"enabled", true}},
                                            {{"name", "ENSEMBLE"}, {"enabled", true}}})},
                  {"namespaces", {"%SYS", "USER"}}};
  return jsonReply(200, Envelope(Json{{"content", content}}));
}

Reply FakeIris::upload(const RecordedRequest& request, const std::string& ns, const std::string& docName) {
  {
    std::lock_guard lock(mutex_);
    if (auto queue = queuedUploads_.find(docName); queue != queuedUploads_.end()) {
      if (std::optional<Reply> queued = takeFirst(queue->second)) return *queued;
    }
    if (auto scripted = uploadReplies_.find(docName); scripted != uploadReplies_.end()) return scripted->second;
    // The k-th upload is refused when k * percent / 100 steps up: an even spread.
    ++uploadsSeen_;
    if (uploadsSeen_ * uploadRefusalPercent_ / 100 > (uploadsSeen_ - 1) * uploadRefusalPercent_ / 100) {
      ++uploadsRefused_;
      return HtmlReply(503, "Service Unavailable");
    }
  }
  std::optional<std::vector<std::string>> plain = PlainPayloadReader(request.body).Read();
  std::vector<std::string> lines;
  if (plain) {
    lines = std::move(*plain);
  } else try {
    Json payload = Json::parse(request.body);
    if (!payload.is_object() || !payload.contains("content") || !payload["content"].is_array())
      return badRequest("the body must be an object with a \"content\" array");
    if (payload.value("enc", false)) return badRequest("base64 content is not supported here");
    lines = payload["content"].get<std::vector<std::string>>();
  } catch (const Json::exception& error) {
    return badRequest(fmt::format("invalid JSON body: {}", error.what()));
  }

  bool fails = containsMarker(lines);  // looked for once here, outside the lock
  if (!options_.keepContent) lines = {};
  std::lock_guard lock(mutex_);
  auto existing = documents_.find({ns, docName});
  if (existing != documents_.end() && !overwriteAllowed(request) &&
      request.Header("if-none-match") != existing->second.ts) {
    const StoredDoc& stored = existing->second;
    return jsonReply(409, Envelope(documentResult(ns, docName, stored.ts, stored.lines)));
  }
  int status = existing == documents_.end() ? 201 : 200;
  std::string ts = timestamp();
  documents_[{ns, docName}] = StoredDoc{std::move(lines), ts, fails};
  return jsonReply(status, Envelope(documentResult(ns, docName, ts, {})));
}

Reply FakeIris::getDocument(const std::string& ns, const std::string& docName) const {
  std::lock_guard lock(mutex_);
  auto found = documents_.find({ns, docName});
  if (found == documents_.end()) return HtmlReply(404, "Not Found");
  return jsonReply(200, Envelope(documentResult(ns, docName, found->second.ts, found->second.lines)));
}

Reply FakeIris::compile(const RecordedRequest& request, const std::string& ns) {
  {
    std::lock_guard lock(mutex_);
    if (std::optional<Reply> queued = takeFirst(queuedCompiles_)) return *queued;
    if (compileReply_) return *compileReply_;
  }
  std::vector<std::string> names;
  try {
    Json body = Json::parse(request.body);
    if (!body.is_array()) return badRequest("the body must be an array of document names");
    names = body.get<std::vector<std::string>>();
  } catch (const Json::exception& error) {
    return badRequest(fmt::format("invalid JSON body: {}", error.what()));
  }

  auto started = std::chrono::steady_clock::now();
  std::string flags = QueryValue(request.query, "flags").value_or("");
  std::string when = options_.fixedClock ? "12/16/2026 10:11:12" : [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local);
    return std::string(text);
  }();
  std::vector<std::string> console = {"", fmt::format("Compilation started on {} with qualifiers '{}'", when, flags)};
  Json errors = Json::array();
  {
    std::lock_guard lock(mutex_);
    for (const std::string& name : names) {
      auto found = documents_.find({ns, name});
      bool isClass = lowerExtension(name) == "cls";
      if (found != documents_.end()) {
        console.push_back(isClass ? "Compiling class " + name.substr(0, name.size() - 4) : "Compiling routine " + name);
      }
      if (found == documents_.end() || found->second.failsToCompile) {
        Json error = compileError(name, found == documents_.end());
        console.push_back(error["error"].get<std::string>());
        errors.push_back(std::move(error));
      }
    }
  }
  std::string summary;
  if (errors.empty()) {
    auto seconds = options_.fixedClock ? 0.012
                                       : std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    console.push_back(fmt::format("Compilation finished successfully in {:.3f}s.", seconds));
  } else {
    console.push_back(fmt::format("Detected {} errors during compilation.", errors.size()));
    summary = errors[0]["error"].get<std::string>();
  }
  console.push_back("");
  // A failed compilation still answers 200, with the errors in the status.
  return jsonReply(200, Envelope(Json{{"content", Json::array()}}, console, errors, summary));
}

Reply FakeIris::stats() const {
  const FakeHttpServer* server = live_;
  if (server == nullptr) return HtmlReply(503, "Service Unavailable");
  Json body = {{"requests", server->RequestCount()},
               {"connections", server->ConnectionCount()},
               {"max_in_flight", server->MaxInFlight()},
               {"documents", DocumentCount()},
               {"sessions", SessionCount()},
               {"uploads_refused", uploadsRefused()}};
  return jsonReply(200, body.dump());
}

}  // namespace docferry::fakes
