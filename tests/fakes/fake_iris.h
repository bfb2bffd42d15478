// A stand-in for an IRIS server's Atelier REST API, answering the way a real server does:
// server information, document upload (with conflict checks), reading documents back (POST
// .../docs), compilation in one request or through the work queue (with the errors a failed
// compile reports inside a 200 answer, console lines handed out over the compile's duration,
// and the Storage section a compile adds to a persistent class), listing a namespace's
// documents with their databases (GET .../docnames), deleting documents one by one or in a
// batch, Basic authentication and session cookies. Tests can replace any answer with a
// scripted Reply.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http.h"

namespace docferry::fakes {

// A document whose text holds this uploads fine and then fails to compile, with the errors a
// real server gives for broken code.
inline constexpr std::string_view kCompileErrorMarker = "COMPILE_ERROR";

struct FakeIrisOptions {
  std::string user{}, password{};        // when either is set, other credentials get 401 (empty body)
  std::chrono::milliseconds latency{0};  // added to every request
  std::string version =
      "IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 2024 16:01:42 EDT";
  int port = 0;             // 0: an ephemeral port
  bool fixedClock = true;   // compile console and timestamps use a fixed time, so output is repeatable
  bool recordBodies = true;
  bool keepRecords = true;  // off for long benchmark runs: requests are only counted
  // Off for benchmarks: a document's lines are read and checked, then dropped, so the fake's
  // own memory growth does not count against the client being measured.
  bool keepContent = true;
  bool log = false;         // one line per request on standard error
  // HTTPS when both are set (PEM files).
  std::string certFile{};
  std::string keyFile{};
  bool documentsEndpoint = true;  // off: POST .../docs answers 404, as an old server does
  bool workQueue = true;          // off: POST .../work answers 404, as a server without the queue
  // How long a compile through the work queue runs; its console lines are handed out over
  // that time, a few with each poll.
  std::chrono::milliseconds compileDuration{0};
  int retryAfterSeconds = 3;  // the Retry-After of a poll answered while the work runs
  // The Atelier API version the server information reports. Below 8 the work queue does not
  // run unit tests: it answers their POST with 404.
  int api = 8;
  // When more than 0: once this many requests have been answered, every later request's
  // connection is reset without an answer, as when the server dies halfway through a deploy.
  int resetAfterRequests = 0;
  // The namespaces the server information names, where a client looks for the one it wants.
  std::vector<std::string> namespaces = {"%SYS", "USER"};
  // When more than 0, a unit-test run never ends: every poll hands out this many new results of
  // passed methods, as a server gone wrong could. For the benchmarks of a client's memory.
  int unitTestFlood = 0;
  // The web applications of each namespace (GET .../cspapps/{ns}); a web file's name must lie
  // below one of them. Off `webAppsRoute`: that request gets 404, as on an older server.
  std::map<std::string, std::vector<std::string>> webApps = {{"USER", {"/csp/user"}}};
  bool webAppsRoute = true;
};

// A test method the server has, and how its run ends.
enum class TestEnding {
  Pass,
  Fail,             // a failed assertion with its location in the code
  FailNoLocation,   // a failed assertion the server cannot place
  Error,            // an ObjectScript error of the method itself (no failed assertion)
  Skip,             // a status other than 1 or 0, as newer servers mark skipped tests
};

struct TestMethodScript {
  std::string name;  // without its "Test" prefix
  TestEnding ending = TestEnding::Pass;
  double durationMs = 1.5;
  // What the server says, when a test needs its exact words; left empty, texts are made up from
  // the method's name and ending.
  std::string assertion;                           // the failed assertion's message
  std::string error;                               // an error of the method's own (any ending)
  std::optional<std::vector<std::string>> console;  // the display lines of the method's run
};

struct TestClassScript {
  std::string name;
  std::vector<TestMethodScript> methods;
  std::optional<double> durationMs;                 // the class's own time; else its methods' sum
  std::optional<std::vector<std::string>> console;  // its closing display lines
};

// Console lines one poll of the work queue handed out, and when.
struct ConsoleHandout {
  std::chrono::steady_clock::time_point at;
  std::vector<std::string> lines;
};

class FakeIris {
 public:
  explicit FakeIris(FakeIrisOptions options = {});
  ~FakeIris();
  FakeIris(const FakeIris&) = delete;
  FakeIris& operator=(const FakeIris&) = delete;

  bool listening() const;
  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT" (no path)

  void SetServerInfoReply(Reply reply);                          // replaces the answer to GET /api/atelier/
  void SetUploadReply(const std::string& docName, Reply reply);  // for that (decoded) document name
  // Replaces the answer to a compile: the answer of action/compile, or the final answer of a
  // compile through the work queue (which is then done at its first poll).
  void SetCompileReply(Reply reply);
  // Answers for the next requests of a kind, in turn, ahead of whatever is set above; once
  // used up, the server answers as before.
  void QueueServerInfoReplies(std::vector<Reply> replies);
  void QueueUploadReplies(const std::string& docName, std::vector<Reply> replies);
  void QueueCompileReplies(std::vector<Reply> replies);
  // Refuses this share of all uploads, spread evenly (with 10, every tenth), with a gateway's
  // 503 page and no Retry-After, as a server out of licence slots does.
  void SetUploadRefusalPercent(int percent);
  // Puts a %UnitTest class on the server (in every namespace); a unit-test run of a class the
  // server does not have passes it over silently.
  void AddTestClass(TestClassScript testClass);
  // A unit-test run hands out its results over this many polls (the last one is the final
  // answer); a large number makes a run that outlasts any test's patience.
  void SetUnitTestPolls(int polls);
  // The classes and methods of the last unit-test request, as "Class" or "Class:M1,M2".
  std::vector<std::string> LastUnitTestRequest() const;
  // The next `count` polls of any work get 423, as when another poll holds the work.
  void AnswerWorkPollsBusy(int count);
  // Answers for the next polls of a unit-test run, in turn, ahead of the usual answer; the run
  // itself goes on until a usual final answer or a cancel.
  void QueueTestRunPollReplies(std::vector<Reply> replies);
  // Answers for the next cancels (DELETE .../work/ID), in turn; the work is not cancelled.
  void QueueWorkCancelReplies(std::vector<Reply> replies);

  // Puts a document in place as if uploaded earlier, and compiled unless `compiled` is false.
  void StoreDocument(const std::string& ns, const std::string& docName, std::vector<std::string> lines,
                     bool compiled = true);
  // Whether the document's compiled code is current with its source (the "upd" of its item).
  bool IsCompiled(const std::string& ns, const std::string& docName) const;
  // Puts a document in place that the namespace sees from database `db`: a library ("IRISLIB")
  // or a shared database mapped into the namespace. Other documents are in the namespace's own
  // database, which has the namespace's name.
  void StoreDocumentIn(const std::string& ns, const std::string& db, const std::string& docName,
                       std::vector<std::string> lines);
  // Deleting the document is refused as for a locked one: 423 for DELETE .../doc/NAME, and the
  // lock's error text in its item of DELETE .../docs.
  void LockDocument(const std::string& ns, const std::string& docName);
  // Deleting the document is refused with this text in its item, as a source-control hook does.
  void RefuseDeletion(const std::string& ns, const std::string& docName, const std::string& status);
  // Answers for the next DELETE .../docs requests, in turn, ahead of the usual answer.
  void QueueDeleteReplies(std::vector<Reply> replies);
  std::optional<std::vector<std::string>> StoredDocument(const std::string& ns, const std::string& docName) const;
  // A binary document's bytes (uploaded with enc:true); nothing for a text or missing one.
  std::optional<std::string> StoredBytes(const std::string& ns, const std::string& docName) const;
  void StoreBinaryDocument(const std::string& ns, const std::string& docName, std::string bytes);
  size_t DocumentCount() const;

  std::vector<ConsoleHandout> ConsoleHandouts() const;  // kept unless keepRecords is off
  size_t WorksInProgress() const;  // started, and neither finished with a final answer nor cancelled
  std::vector<std::string> LastCompiledDocuments() const;

  // How often a document was uploaded and when its last upload arrived; kept even when
  // requests are not recorded, so a long benchmark can time single uploads cheaply.
  struct UploadSeen {
    size_t count = 0;
    std::chrono::steady_clock::time_point lastArrival{};
  };
  UploadSeen UploadsOf(const std::string& docName) const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  size_t ConnectionCount() const;  // distinct client connections seen
  int MaxInFlight() const;
  size_t SessionCount() const;     // server sessions opened (requests that came without our cookie)
  std::string SessionCookieName() const;

  // Real-shaped bodies, for tests that script replies.
  static std::string Envelope(const nlohmann::json& result, const std::vector<std::string>& console = {},
                              const nlohmann::json& errors = nlohmann::json::array(), const std::string& summary = "");

 private:
  struct StoredDoc {
    std::vector<std::string> lines;
    std::string ts;
    bool failsToCompile = false;  // the text holds the marker COMPILE_ERROR
    bool compiled = false;        // compiled since it was last stored
    std::string db;               // the database that holds it; empty: the namespace's own
    bool binary = false;          // stored from enc:true pieces: `bytes` holds it, `lines` nothing
    std::string bytes;
    // The server's text as a JSON array, made once when first read back and dropped whenever
    // the lines change, so that reading thousands of documents costs the stand-in little.
    mutable std::string textJson;
  };
  using DocKey = std::pair<std::string, std::string>;  // namespace, document name

  // One compile as the server runs it: its console lines, each due at an offset from the start,
  // and the documents it compiles once their "Compiling ..." line is out.
  struct ConsoleLine {
    std::chrono::milliseconds due;
    std::string text;
    std::string compiles;  // the document this line says is being compiled, or ""
  };
  struct CompileRun {
    std::string ns;
    std::vector<ConsoleLine> lines;
    nlohmann::json errors = nlohmann::json::array();
    std::string summary;
  };
  struct Work {
    CompileRun run;
    std::chrono::steady_clock::time_point started;
    size_t handedOut = 0;  // lines already given to a poll
  };

  const std::vector<std::string>& webAppsOf(const std::string& ns) const;  // options_.webApps, or none
  Reply handle(const RecordedRequest& request);
  Reply route(const RecordedRequest& request);
  Reply serverInfo() const;
  Reply upload(const RecordedRequest& request, const std::string& ns, const std::string& docName);
  Reply getDocument(const std::string& ns, const std::string& docName) const;
  Reply compile(const RecordedRequest& request, const std::string& ns);
  Reply readDocuments(const RecordedRequest& request, const std::string& ns) const;
  Reply listDocNames(const RecordedRequest& request, const std::string& ns, const std::string& filter) const;
  Reply deleteDocument(const std::string& ns, const std::string& docName);
  Reply deleteDocuments(const RecordedRequest& request, const std::string& ns);
  // Why deleting the document is refused (mutex_ held); nothing when it may go.
  std::optional<std::string> deletionRefusal(const std::string& ns, const std::string& docName) const;
  Reply startWork(const RecordedRequest& request, const std::string& ns);
  Reply pollWork(const std::string& id);
  Reply cancelWork(const std::string& id);
  // A unit-test run: every result it will hand out, methods before their class, each with the
  // console lines written when it ended.
  struct TestItem {
    nlohmann::ordered_json result;  // members in the order servers write them
    std::vector<std::string> console;
  };
  struct TestRun {
    std::vector<TestItem> items;
    std::vector<std::string> classes;  // as requested
    int polls = 1;       // over how many polls the items are handed out
    int pollsSeen = 0;
    size_t handedOut = 0;
  };
  Reply startUnitTestWork(const nlohmann::json& body, const std::string& ns);
  Reply pollTestRun(std::map<std::string, TestRun>::iterator run);  // mutex_ held
  Reply floodedTestPoll(const TestRun& run);                         // mutex_ held
  // Plans a compile of `names` (mutex_ held): the console, the errors, which line compiles what.
  CompileRun planCompile(const std::string& ns, const std::vector<std::string>& names, const std::string& flags,
                         std::chrono::milliseconds duration) const;
  // Marks the documents of the lines [0, upTo) compiled, adding a Storage section to persistent
  // classes that have none (mutex_ held); returns the names whose text that changed.
  std::vector<std::string> applyCompile(const CompileRun& run, size_t upTo);
  void count(const std::string& kind);
  Reply stats() const;
  long uploadsRefused() const;
  // The Set-Cookie header value when the request did not carry a live session cookie.
  std::optional<std::string> newSessionCookie(const RecordedRequest& request);
  std::string timestamp() const;

  FakeIrisOptions options_;
  mutable std::mutex mutex_;  // guards everything below
  std::optional<Reply> serverInfoReply_;
  std::optional<Reply> compileReply_;
  std::map<std::string, Reply> uploadReplies_;
  std::deque<Reply> queuedServerInfo_;
  std::deque<Reply> queuedCompiles_;
  std::map<std::string, std::deque<Reply>> queuedUploads_;
  std::deque<Reply> queuedDeletes_;
  std::set<DocKey> locked_;
  std::map<DocKey, std::string> deletionRefusals_;
  int uploadRefusalPercent_ = 0;
  long uploadsSeen_ = 0;
  long uploadsRefused_ = 0;
  std::map<DocKey, StoredDoc> documents_;
  std::map<std::string, Work> works_;  // by id
  std::map<std::string, TestRun> testRuns_;  // by id, from the same numbers as works_
  std::map<std::string, TestClassScript> testClasses_;
  int unitTestPolls_ = 1;
  std::vector<std::string> lastUnitTest_;
  int nextWorkId_ = 1001;
  int busyPolls_ = 0;
  std::deque<Reply> queuedTestPolls_;
  std::deque<Reply> queuedWorkCancels_;
  long floodedResults_ = 0;  // results a flooding unit-test run has handed out
  std::vector<ConsoleHandout> handouts_;
  std::vector<std::string> lastCompiled_;
  std::map<std::string, size_t> kinds_;  // requests by kind, for the stats
  std::set<std::string> sessions_;
  long requestsArrived_ = 0;  // for resetAfterRequests
  std::map<std::string, UploadSeen> uploadsByName_;
  // What request handlers may look at: published once the server is built, so they never
  // touch server_ itself, which is being assigned while the first requests could arrive.
  std::atomic<int> port_{0};
  std::atomic<const FakeHttpServer*> live_{nullptr};
  // Declared last: started once everything above exists, stopped first.
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace docferry::fakes
