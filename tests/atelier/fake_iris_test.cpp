// The fake IRIS server answers the way a real one does; other suites rely on it, so its own
// behaviour is checked here, including the stand-alone program used by the demo and benchmarks.
#include "fakes/fake_iris.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "atelier/client.h"
#include "test_support.h"

namespace docferry::fakes {
namespace {

using atelier::RequestOutcome;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Throws when the body is not JSON, which fails the calling test without a separate check.
nlohmann::json parse(const std::string& body) { return nlohmann::json::parse(body); }

// Each query is tried against an existing document and against a new one, since the parameter
// matters only for the first.
TEST(FakeIris, RefusesToOverwriteUnlessIgnoreConflictIsANumberOfOneOrMore) {
  FakeIris server;
  auto client = atelier::NewClient(server.url(), "", "");
  std::string body = R"({"enc":false,"content":["new"]})";
  struct Case {
    std::string query;
    int statusForExisting;
  };
  // Only a number of one or more permits overwriting; the word "true" is refused just like "false"
  // and 0.
  const std::vector<Case> cases = {{"", 409},          {"?ignoreConflict=true", 409}, {"?ignoreConflict=false", 409},
                                   {"?ignoreConflict=0", 409}, {"?ignoreConflict=1", 200},   {"?ignoreConflict=2", 200}};
  for (const Case& c : cases) {
    // Stored afresh in each round, because a round answered with 200 leaves "new" behind and the
    // next one would then compare against the wrong text.
    server.StoreDocument("USER", "Old.mac", {"old"});
    RequestOutcome outcome = client->doRequest("PUT", "/v1/USER/doc/Old.mac" + c.query, body);
    EXPECT_EQ(outcome.Status, c.statusForExisting) << c.query;
    if (c.statusForExisting == 409) {
      // A conflict answer carries the server's present lines, and the refused upload must leave
      // them as they were.
      EXPECT_EQ(parse(outcome.Body)["result"]["content"], nlohmann::json::array({"old"})) << c.query;
      EXPECT_EQ(server.StoredDocument("USER", "Old.mac"), std::vector<std::string>{"old"});
    } else {
      EXPECT_EQ(server.StoredDocument("USER", "Old.mac"), std::vector<std::string>{"new"});
    }
    // The index of the case, found from its address in the vector, gives each round an unused name
    // from New0.mac to New5.mac. This needs c to be a reference; a copy would not lie inside the
    // vector.
    RequestOutcome created = client->doRequest("PUT", "/v1/USER/doc/New" + std::to_string(&c - cases.data()) + ".mac" + c.query, body);
    EXPECT_EQ(created.Status, 201) << c.query;
  }
  // The first upload of a class: the category comes from the .cls name, and an empty status stands
  // for success.
  nlohmann::json result = parse(client->doRequest("PUT", "/v1/USER/doc/Demo.App.cls?ignoreConflict=1", body).Body)["result"];
  EXPECT_EQ(result["name"], "Demo.App.cls");
  EXPECT_EQ(result["cat"], "CLS");
  EXPECT_EQ(result["status"], "");
}

// Spacing, member order and escapes may vary freely in an upload. The expected lines come from the
// JSON library's reading of the same body, so the fake's own reading is checked against an
// independent one.
TEST(FakeIris, StoresTheLinesOfAnyWellFormedUploadBody) {
  FakeIris server;
  auto client = atelier::NewClient(server.url(), "", "");
  const std::vector<std::string> bodies = {
      R"({"enc":false,"content":[]})",
      R"( { "enc" : false , "content" : [ "a" , "" ] } )",
      R"({"content":["other order"],"enc":false})",
      R"({"enc":false,"content":["q\"b\\s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 café"]})",
  };
  for (const std::string& body : bodies) {
    RequestOutcome outcome = client->doRequest("PUT", "/v1/USER/doc/A.mac?ignoreConflict=1", body);
    // The first body creates A.mac and the later ones replace it, so both 201 and 200 are fine
    // here.
    EXPECT_LT(outcome.Status, 300) << body;
    EXPECT_EQ(server.StoredDocument("USER", "A.mac"), parse(body)["content"].get<std::vector<std::string>>()) << body;
  }
  // Half of a surrogate pair and a stray word after the array are malformed, and draw a 400
  // instead of being stored.
  for (const char* bad : {R"({"enc":false,"content":["\ud800"]})", R"({"enc":false,"content":["a"] x})"})
    EXPECT_EQ(client->doRequest("PUT", "/v1/USER/doc/B.mac?ignoreConflict=1", bad).Status, 400) << bad;
}

TEST(FakeIris, CompilesLikeAServerAndReportsFailuresInsideA200) {
  FakeIris server;
  server.StoreDocument("USER", "Demo.App.cls", {"Class Demo.App {}"});
  server.StoreDocument("USER", "Demo.R.mac", {" quit"});
  // The fake does not really compile; this word in a document's text is what makes it report a
  // failure.
  server.StoreDocument("USER", "Demo.Bad.mac", {" COMPILE_ERROR"});
  auto client = atelier::NewClient(server.url(), "", "");

  auto good = client->CompileDocuments("", {"Demo.App.cls", "Demo.R.mac"}, "ck");
  ASSERT_TRUE(good.has_value());
  // The console begins and ends with an empty line. Classes are listed without their .cls, while
  // routines keep their extension.
  EXPECT_EQ(good->Console, (std::vector<std::string>{"", "Compilation started on 12/16/2026 10:11:12 with qualifiers 'ck'",
                                                     "Compiling class Demo.App", "Compiling routine Demo.R.mac",
                                                     "Compilation finished successfully in 0.012s.", ""}));
  EXPECT_TRUE(good->Status.Errors.empty());

  // Sent as a plain request so that the HTTP status and the raw body can be checked, not only what
  // the client makes of them.
  RequestOutcome bad = client->doRequest("POST", "/v1/USER/action/compile?flags=ck", R"(["Demo.Bad.mac","Missing.cls"])");
  EXPECT_EQ(bad.Status, 200);
  nlohmann::json answer = parse(bad.Body);
  // One error is for the marked routine and one for the class that does not exist. The HTTP status
  // stays 200, so a caller has to look in status.errors to learn that a compile failed.
  EXPECT_EQ(answer["status"]["errors"].size(), 2u);
  EXPECT_EQ(answer["status"]["errors"][0]["code"], 5475);
  EXPECT_EQ(answer["status"]["summary"], answer["status"]["errors"][0]["error"]);
  EXPECT_EQ(answer["console"].back(), "");
  // The last console line is empty, so the closing message is the one before it.
  EXPECT_EQ(answer["console"].end()[-2], "Detected 2 errors during compilation.");
}

TEST(FakeIris, AnswersUnknownPathsAndBadCredentialsLikeAWebServer) {
  FakeIris server(FakeIrisOptions{.user = "u", .password = "p"});
  auto client = atelier::NewClient(server.url(), "u", "p");
  // A full URL reaches a path outside the Atelier API, where the fake answers with an HTML page
  // instead of JSON.
  RequestOutcome missing = client->doRequest("GET", server.url() + "/csp/sys/", std::nullopt);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_THAT(missing.Body, HasSubstr("<html>"));
  // A wrong password gives a 401 with an empty body, so there is nothing for a caller to decode.
  RequestOutcome refused = atelier::NewClient(server.url(), "u", "x")->doRequest("GET", "/", std::nullopt);
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(refused.Body, "");
}

// The stand-alone program, started as a process and stopped by its process id.
class FakeIrisProgram {
 public:
  // Port 0 lets the system choose a free port, so tests can run side by side; the program reports
  // its choice through the port file, which url() reads. The constructor does not wait for the
  // program to be ready.
  explicit FakeIrisProgram(std::vector<std::string> extraArgs) {
    portFile_ = dir_.path() + "/port";
    std::vector<std::string> args = {std::string(DOCFERRY_BUILD_DIR) + "/fake_iris_server", "--port", "0", "--port-file",
                                     portFile_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The pointers refer to the strings in args, so args must be complete before this loop and
    // outlive the spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the program's standard output, kept out of the test's own; its error output
    // still shows.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number rather than setting errno. A pid_ of -1 marks a program
    // that never started, which url() and the destructor both check.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~FakeIrisProgram() {
    // After Stop() the process id has been collected and may belong to another process, so it must
    // not be signalled again.
    if (pid_ > 0 && !stopped_) Stop();
  }
  // Waits for the port file; "" when the program did not come up.
  std::string url() {
    // 500 tries with 10 ms between them give the program about five seconds. A port file that is
    // absent or still empty fails the read and leads to another try.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      std::ifstream in(portFile_);
      int port = 0;
      if (in >> port) return "http://127.0.0.1:" + std::to_string(port);
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  // Asks the program to end and blocks until it has. Returns its exit code, or -1 when a signal
  // killed it, so 0 shows that it handled SIGTERM and left by itself. Needs a started program,
  // because kill with -1 addresses every process the caller may signal.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    stopped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  docferry::testing::TempDir dir_;
  std::string portFile_;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// Queued answers come first, in turn; the refusal share is spread evenly over the uploads.
TEST(FakeIris, QueuedAnswersAndAnEvenShareOfRefusedUploads) {
  FakeIris server;
  net::HttpClientOptions raw = atelier::ProductHttpOptions();
  // With no waits allowed the client hands back each 429, 423 and 503 as it comes, instead of
  // waiting and trying again, which would upset the sequence below.
  raw.WaitLimits.MaxWaits = 0;
  auto client = atelier::NewClient(server.url(), "", "", {atelier::WithHttpOptions(raw)});
  server.QueueUploadReplies("A.mac", {Reply{.status = 429, .body = "slow down"}, Reply{.status = 423, .body = ""}});
  server.SetUploadRefusalPercent(25);
  std::vector<long> statuses;
  for (int i = 0; i < 10; ++i) {
    RequestOutcome outcome = client->doRequest("PUT", "/v1/USER/doc/A.mac?ignoreConflict=1", R"({"enc":false,"content":[]})");
    statuses.push_back(outcome.Status);
    if (outcome.Status == 503) {
      EXPECT_THAT(outcome.Body, HasSubstr("<h1>Service Unavailable</h1>"));
    }
  }
  // The two queued answers are used up first and do not count towards the share. Of the eight
  // uploads that follow, 25 percent means every fourth is refused: the sixth and the tenth request
  // overall. The 201 is the first upload that really stores A.mac.
  EXPECT_EQ(statuses, (std::vector<long>{429, 423, 201, 200, 200, 503, 200, 200, 200, 503}));
  // Only refusals made by the percentage are counted, not the queued 429 and 423.
  EXPECT_EQ(parse(client->doRequest("GET", server.url() + "/_fake/stats", std::nullopt).Body)["uploads_refused"], 2);
}

TEST(FakeIris, ListsAndDeletesDocumentsTheWayAServerDoes) {
  FakeIris server;
  // Stored in database IRISLIB but seen from namespace USER, so that the listing's db can differ
  // from the namespace asked for.
  server.StoreDocumentIn("USER", "IRISLIB", "%Api.Atelier.cls", {"Class %Api.Atelier", "{", "}"});
  server.StoreDocument("USER", "Demo.App.cls", {"Class Demo.App", "{", "}"});
  server.StoreDocument("USER", "util.mac", {"ROUTINE util"}, false);
  auto client = atelier::NewClient(server.url(), "", "");

  const std::string ts = R"("ts":"2026-12-16 10:11:12.345")";
  RequestOutcome all = client->doRequest("GET", "/v1/USER/docnames/*/*", std::nullopt);
  // Compared as text rather than parsed, so the order of the members and of the documents is
  // checked too.
  EXPECT_EQ(all.Body, R"({"status":{"errors":[],"summary":""},"console":[],"result":{"content":[)"
                      R"({"name":"%Api.Atelier.cls","cat":"CLS",)" + ts + R"(,"upd":true,"db":"IRISLIB","gen":false},)"
                      R"({"name":"Demo.App.cls","cat":"CLS",)" + ts + R"(,"upd":true,"db":"USER","gen":false},)"
                      R"({"name":"util.mac","cat":"RTN",)" + ts + R"(,"upd":false,"db":"USER","gen":false}]}})");
  // The two path parts after docnames filter by category and by file type, with * matching
  // everything; RTN and mac leave just the routine.
  EXPECT_THAT(client->doRequest("GET", "/v1/USER/docnames/RTN/mac", std::nullopt).Body,
              ::testing::EndsWith(R"({"content":[{"name":"util.mac","cat":"RTN",)" + ts +
                                  R"(,"upd":false,"db":"USER","gen":false}]}})"));

  // One document at a time: 200 with the document, 404 once it is gone, 423 while locked.
  server.LockDocument("USER", "Demo.App.cls");
  RequestOutcome deleted = client->doRequest("DELETE", "/v1/USER/doc/util.mac", std::nullopt);
  EXPECT_EQ(deleted.Status, 200);
  EXPECT_EQ(parse(deleted.Body)["result"]["name"], "util.mac");
  EXPECT_EQ(parse(deleted.Body)["result"]["status"], "");
  EXPECT_EQ(client->doRequest("DELETE", "/v1/USER/doc/util.mac", std::nullopt).Status, 404);
  EXPECT_EQ(client->doRequest("DELETE", "/v1/USER/doc/Demo.App.cls", std::nullopt).Status, 423);

  // A batch: one item per name in the request's order, and one refusal stops nothing.
  RequestOutcome batch =
      client->doRequest("DELETE", "/v1/USER/docs", R"(["x.mac","Demo.App.cls","%Api.Atelier.cls"])");
  // The batch answers 200 although two of its three names fail; each item's status tells what
  // became of that document. The lock message names the class without its .cls.
  EXPECT_EQ(batch.Status, 200);
  EXPECT_EQ(batch.Body,
            R"({"status":{"errors":[],"summary":""},"console":[],"result":[)"
            R"({"name":"x.mac","db":"","status":"ERROR #16005: Document 'x.mac' does NOT exist"},)"
            R"({"name":"Demo.App.cls","db":"USER","status":"ERROR #5803: Failed to acquire exclusive lock on instance of 'Demo.App'"},)"
            R"({"name":"%Api.Atelier.cls","db":"IRISLIB","status":""}]})");
  // The name after the refused one was still deleted, and the locked document survived.
  EXPECT_FALSE(server.StoredDocument("USER", "%Api.Atelier.cls"));
  EXPECT_TRUE(server.StoredDocument("USER", "Demo.App.cls"));
}

TEST(FakeIrisServerProgram, ServesUntilTerminatedAndReportsStats) {
  FakeIrisProgram program({"--latency-ms", "40", "--user", "u", "--password", "p"});
  std::string url = program.url();
  ASSERT_FALSE(url.empty()) << "fake_iris_server did not write its port file";
  auto client = atelier::NewClient(url, "u", "p");
  // The clock starts before the request, so the measured time includes the whole delay. Only a
  // lower bound is checked, since a busy machine may take longer.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->ServerInfo().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  ASSERT_TRUE(client->UploadDocument("", "A.mac", {" quit"}, true).has_value());
  // This request is refused but still counted, on a connection of its own because it comes from a
  // second client.
  EXPECT_FALSE(atelier::NewClient(url, "u", "wrong")->ServerInfo().has_value());

  RequestOutcome stats = client->doRequest("GET", url + "/_fake/stats", std::nullopt);
  ASSERT_EQ(stats.Status, 200);
  nlohmann::json counts = parse(stats.Body);
  // The two ServerInfo calls and the upload make three; the request for the statistics does not
  // count itself. The calls ran one after another, so no more than one was ever in flight.
  EXPECT_EQ(counts["requests"], 3);
  EXPECT_EQ(counts["connections"], 2);  // one per client
  EXPECT_EQ(counts["max_in_flight"], 1);
  EXPECT_EQ(counts["documents"], 1);
  // Stopped here rather than by the destructor, so that the exit code can be checked.
  EXPECT_EQ(program.Stop(), 0);
}

TEST(FakeIrisServerProgram, TakesTheSettingsOfAnOldServerAndOfALongCompile) {
  // Both endpoints are switched off, so the requests below get a 404 as from a server that does
  // not know them.
  FakeIrisProgram old({"--no-work-queue", "--no-docs-endpoint"});
  std::string oldUrl = old.url();
  ASSERT_FALSE(oldUrl.empty());
  auto oldClient = atelier::NewClient(oldUrl, "", "");
  EXPECT_EQ(oldClient->doRequest("POST", "/v1/USER/docs", R"(["A.mac"])").Status, 404);
  EXPECT_EQ(oldClient->doRequest("POST", "/v1/USER/work", R"({"request":"compile","documents":[]})").Status, 404);

  // A compile of 30 seconds is certain to be still running when the poll arrives, so the test need
  // not wait for it.
  FakeIrisProgram slow({"--compile-seconds", "30"});
  std::string slowUrl = slow.url();
  ASSERT_FALSE(slowUrl.empty());
  auto slowClient = atelier::NewClient(slowUrl, "", "");
  RequestOutcome started =
      slowClient->doRequest("POST", "/v1/USER/work", R"({"request":"compile","documents":["A.mac"],"flags":"ck"})");
  ASSERT_EQ(started.Status, 202) << started.Body;
  // The id is written out instead of being read from the first answer, so this relies on the
  // program numbering its first job 1001.
  RequestOutcome poll = slowClient->doRequest("GET", "/v1/USER/work/1001", std::nullopt);
  EXPECT_EQ(poll.Status, 200);
  bool retryAfter = false;
  // Every header is examined because the list has no lookup by name here; one match is enough.
  for (const net::Header& header : poll.Headers) retryAfter |= header.Name == "Retry-After" && header.Value == "3";
  EXPECT_TRUE(retryAfter) << poll.Body;
  nlohmann::json counts = parse(slowClient->doRequest("GET", slowUrl + "/_fake/stats", std::nullopt).Body);
  EXPECT_EQ(counts["kind_work_start"], 1);
  EXPECT_EQ(counts["kind_work_poll"], 1);
  // The names are recorded when the job is accepted, before the compile has ended.
  EXPECT_EQ(counts["last_compile"], nlohmann::json::array({"A.mac"}));
}

// --help lists every option the program takes: each one named there is known to the parser
// (given without a sensible value it draws a complaint about the value, never "unknown option").
TEST(FakeIrisProgramHelp, ListsEveryOptionItTakes) {
  const std::string program = std::string(DOCFERRY_BUILD_DIR) + "/fake_iris_server";
  // Inside docferry, testing means docferry::testing with its process helpers; GoogleTest's own
  // namespace has to be written ::testing.
  testing::ProcessResult help = testing::RunProcess({program, "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  ASSERT_TRUE(help.out.starts_with("usage: fake_iris_server [options]\n")) << help.out;
  std::set<std::string> listed;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that introduce an option begin with two spaces and dashes, so explanatory lines
    // are passed over. Each word is then examined, and a line naming two options yields both.
    if (!line.starts_with("  --")) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;)
      if (word.starts_with("--")) listed.insert(word);
  }
  // A new option has to be added here as well as to the program's help, or the sets differ.
  EXPECT_EQ(listed, (std::set<std::string>{"--port", "--port-file", "--latency-ms", "--user", "--password", "--log",
                                           "--fixed-clock", "--discard-content", "--compile-seconds", "--no-work-queue",
                                           "--no-docs-endpoint", "--refuse-uploads-percent", "--seed-doc", "--lock-doc",
                                           "--api", "--test-class", "--test-polls", "--test-flood", "--retry-after", "--web-app", "--no-cspapps",
                                           "--namespace", "--help"}));
  for (const std::string& option : listed) {
    if (option == "--help") continue;
    // "--port x" after the option keeps the program from starting to listen.
    testing::ProcessResult tried = testing::RunProcess({program, option, "--port", "x"});
    EXPECT_EQ(tried.status, 2) << option;
    // The option's name and the line end are part of the text sought, so a complaint about another
    // word on the command line does not count.
    EXPECT_THAT(tried.err, Not(HasSubstr("unknown option " + option + "\n"))) << option;
    EXPECT_THAT(tried.err, HasSubstr("\n" + help.out)) << option;  // a complaint ends with the listing
  }
}

// The help names the marker that makes a compile fail; a document holding it, synchronised
// into the running program, uploads and then fails to compile, as the help says.
TEST(FakeIrisProgramHelp, ItsCompileFailureMarkerFailsACompile) {
  // The marker is taken from the help text instead of being repeated here, so the test fails if
  // the help names a word that the program does not act on.
  testing::ProcessResult help = testing::RunProcess({std::string(DOCFERRY_BUILD_DIR) + "/fake_iris_server", "--help"});
  const std::string lead = "whose text contains ";
  size_t at = help.out.find(lead);
  // Must stop the test here: adding to npos below would wrap round to a meaningless position.
  ASSERT_NE(at, std::string::npos) << help.out;
  at += lead.size();
  // Takes the word up to the next space: from "whose text contains ABC fails" it would cut out
  // ABC.
  const std::string marker = help.out.substr(at, help.out.find(' ', at) - at);
  ASSERT_FALSE(marker.empty());

  testing::TempDir tree;
  tree.WriteFile("Demo/Fine.cls", "Class Demo.Fine\n{\n}\n");
  // The marker sits in a comment of the class, which is enough because the fake looks for it in
  // the text.
  tree.WriteFile("Demo/Broken.cls", "Class Demo.Broken\n{\n// " + marker + "\n}\n");
  FakeIrisProgram server({});
  const std::string url = server.url();
  ASSERT_FALSE(url.empty());
  testing::ProcessResult run =
      testing::RunProcess({testing::DocferryBinary(), "-dir", tree.path(), "-endpoint", url, "-pass", "x"});
  // Both uploads succeed, so the exit status of 1 comes from the compile alone. The sound class
  // beside the broken one shows that just one error is reported.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("   ✓ Uploaded [Demo.Broken.cls]\n"));
  EXPECT_THAT(run.out, HasSubstr("   ✓ Uploaded [Demo.Fine.cls]\n"));
  EXPECT_THAT(run.out, HasSubstr("   ERROR #5030: An error occurred while compiling class 'Demo.Broken'\n"));
  EXPECT_THAT(run.out, HasSubstr("   Detected 1 errors during compilation.\n"));
}

}  // namespace
}  // namespace docferry::fakes
