// The fake GitLab must answer like the real one, or the client tests prove nothing: pagination
// headers, per_page capped at 100, folders in the listing, sub-path listings and GitLab's error
// bodies. Also the stand-alone fake_gitlab_server program the benchmark and the demo start.
#include "fakes/fake_gitlab.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "test_support.h"

namespace docferry::fakes {
namespace {

using nlohmann::json;

// Any HTTP status counts as an answer here, so the 401 and 404 tests can use it. Only a request
// that got no answer fails the expectation; the caller then goes on with an empty response instead
// of reading a value that isn't there.
net::HttpResponse get(const std::string& url, std::vector<net::Header> headers = {}) {
  net::HttpClient http;
  auto response = http.Send({.Url = url, .Headers = std::move(headers)});
  EXPECT_TRUE(response) << url << ": " << response.error().Error.message();
  return response ? *response : net::HttpResponse{};
}

std::string header(const net::HttpResponse& response, std::string_view name) {
  return response.HeaderValue(name).value_or("(absent)");
}

// gtest builds a new fixture object for each test, so a token or rate limit set on fake_ in one
// test does not reach the next.
class FakeGitLabShape : public ::testing::Test {
 protected:
  // The folders are not added by hand: the fake derives them from the file paths, which makes 250
  // files + a + b + vendor = 253. Names run from a/1000.cls to a/1199.cls and b/1200.cls to
  // b/1249.cls; with four digits throughout, sorting as text is also sorting by number.
  void SetUp() override {
    fake_.AddProject("42", "grp/app");
    // 250 files in folders a/ and b/, plus a submodule: 253 entries.
    for (int i = 0; i < 250; ++i) fake_.AddFile("grp/app", "main", (i < 200 ? "a/" : "b/") + std::to_string(1000 + i) + ".cls", "x");
    fake_.AddTreeEntry("grp/app", "main", "vendor", "commit");
  }
  // Asks by the numeric id although the files were added under "grp/app", so the listings also
  // show that both name the same project.
  std::string tree(const std::string& query) { return fake_.url() + "/api/v4/projects/42/repository/tree?" + query; }
  FakeGitLab fake_;
};

TEST_F(FakeGitLabShape, PagesCarryGitLabsPaginationHeaders) {
  // 253 entries at 100 a page make 3 pages, the last with 53; at 20 a page they make 13. A page
  // past the end is no error: page 9 answers 200 with an empty list, no next page, and 8 as the
  // previous page although only 3 exist.
  struct Case {
    std::string query;
    size_t items;
    std::string page, nextPage, prevPage, perPage, total, totalPages;
  } cases[] = {
      {"recursive=true&per_page=100&page=1", 100, "1", "2", "", "100", "253", "3"},
      {"recursive=true&per_page=100&page=3", 53, "3", "", "2", "100", "253", "3"},
      {"recursive=true&per_page=500&page=1", 100, "1", "2", "", "100", "253", "3"},  // capped
      {"recursive=true", 20, "1", "2", "", "20", "253", "13"},                       // GitLab's default
      {"recursive=true&per_page=100&page=9", 0, "9", "", "8", "100", "253", "3"},
  };
  for (const Case& c : cases) {
    net::HttpResponse response = get(tree(c.query));
    EXPECT_EQ(response.Status, 200) << c.query;
    EXPECT_EQ(json::parse(response.Body).size(), c.items) << c.query;
    // Asked for in lower case on purpose, since HTTP header names are compared without regard to
    // case.
    EXPECT_EQ(header(response, "x-page"), c.page) << c.query;
    EXPECT_EQ(header(response, "X-Next-Page"), c.nextPage) << c.query;
    EXPECT_EQ(header(response, "X-Prev-Page"), c.prevPage) << c.query;
    EXPECT_EQ(header(response, "X-Per-Page"), c.perPage) << c.query;
    EXPECT_EQ(header(response, "X-Total"), c.total) << c.query;
    EXPECT_EQ(header(response, "X-Total-Pages"), c.totalPages) << c.query;
  }
  // Page 1 has no rel="prev" link. The links keep the request's other parameters in their order
  // and put page last, which is why the prefix ends in "&".
  net::HttpResponse first = get(tree("ref=main&recursive=true&per_page=100&page=1"));
  std::string prefix = "<http://127.0.0.1:" + std::to_string(fake_.port()) +
                       "/api/v4/projects/42/repository/tree?ref=main&recursive=true&per_page=100&";
  EXPECT_EQ(header(first, "Link"), prefix + "page=2>; rel=\"next\", " + prefix + "page=1>; rel=\"first\", " + prefix +
                                       "page=3>; rel=\"last\"");
}

TEST_F(FakeGitLabShape, ListsFoldersSubmodulesAndSubPathsSortedByPath) {
  // Three entries are enough to show that a folder is listed before its own contents.
  json whole = json::parse(get(tree("recursive=true&per_page=3")).Body);
  // The ids are copied from the answer, so they need only be strings. All else is pinned,
  // including that an item has no further members; the order of members does not matter to the
  // comparison.
  EXPECT_EQ(whole, json::parse(R"([
    {"id":")" + whole[0]["id"].get<std::string>() + R"(","name":"a","type":"tree","path":"a","mode":"040000"},
    {"id":")" + whole[1]["id"].get<std::string>() + R"(","name":"1000.cls","type":"blob","path":"a/1000.cls","mode":"100644"},
    {"id":")" + whole[2]["id"].get<std::string>() + R"(","name":"1001.cls","type":"blob","path":"a/1001.cls","mode":"100644"}
  ])"));

  // Without recursive only a, b and vendor remain. The submodule sorts last, so it is at index 2,
  // and the size is asserted before that index is used.
  json topLevel = json::parse(get(tree("per_page=100")).Body);  // not recursive
  ASSERT_EQ(topLevel.size(), 3u);
  EXPECT_EQ(topLevel[2]["type"], "commit");
  EXPECT_EQ(topLevel[2]["mode"], "160000");

  // A sub-path listing holds what is below the folder, not the folder itself, so b gives 50
  // entries and not 51. Paths still start at the repository root, and X-Total counts the sub-path
  // alone.
  net::HttpResponse sub = get(tree("recursive=true&per_page=100&path=b"));
  EXPECT_EQ(json::parse(sub.Body).size(), 50u);
  EXPECT_EQ(json::parse(sub.Body)[0]["path"], "b/1200.cls");
  EXPECT_EQ(header(sub, "X-Total"), "50");
}

TEST_F(FakeGitLabShape, AnswersErrorsWithGitLabsBodies) {
  const std::string api = fake_.url() + "/api/v4/projects/";
  // The project path and the file path must each be one URL segment, with "/" sent as %2F. A plain
  // "grp/app" matches no route and gets the "error" body, while a route that matches but finds
  // nothing gets a "message" body. An unknown ref reads like a missing file or tree.
  struct Case {
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {api + "grp%2Fapp/repository/files/a%2F1000.cls/raw?ref=main", 200, "x"},
      {api + "grp%2Fapp/repository/files/a%2F9.cls/raw?ref=main", 404, R"({"message":"404 File Not Found"})"},
      {api + "grp%2Fapp/repository/files/a%2F1000.cls/raw?ref=other", 404, R"({"message":"404 File Not Found"})"},
      {api + "grp/app/repository/files/a%2F1000.cls/raw?ref=main", 404, R"({"error":"404 Not Found"})"},
      {api + "grp%2Fnone/repository/tree", 404, R"({"message":"404 Project Not Found"})"},
      {api + "42/repository/tree?path=nowhere", 404, R"({"message":"404 Tree Not Found"})"},
      {api + "42/repository/tree?ref=other", 404, R"({"message":"404 Tree Not Found"})"},
  };
  for (const Case& c : cases) {
    net::HttpResponse response = get(c.url);
    EXPECT_EQ(response.Status, c.status) << c.url;
    // Compared as exact text, not as parsed JSON, so spacing counts too.
    EXPECT_EQ(response.Body, c.body) << c.url;
  }

  // Must come after the cases above: they send no token and would all get 401.
  fake_.RequireToken("tok");
  // A missing token and a wrong one must be refused with the same answer.
  for (std::vector<net::Header> headers : {std::vector<net::Header>{}, {{"PRIVATE-TOKEN", "nope"}}}) {
    net::HttpResponse refused = get(api + "42/repository/tree", headers);
    EXPECT_EQ(refused.Status, 401);
    EXPECT_EQ(refused.Body, R"({"message":"401 Unauthorized"})");
  }
  EXPECT_EQ(get(api + "42/repository/tree", {{"private-token", "tok"}}).Status, 200);
}

// GitLab's rate limiter, as the benchmarks use it: every n-th request gets 429 with its headers.
TEST_F(FakeGitLabShape, RateLimitsEveryNthRequest) {
  fake_.RateLimitEvery(3, "7");
  // With no waits allowed the client hands a 429 back instead of trying again, so six sends are
  // exactly six requests and the sequence below can be pinned.
  net::HttpClient raw(net::HttpClientOptions{.WaitLimits = {.MaxWaits = 0}});  // sees every 429 as it is
  std::vector<long> statuses;
  for (int i = 0; i < 6; ++i) {
    auto response = raw.Send({.Url = fake_.url() + "/api/v4/projects/42/repository/files/a%2F1000.cls/raw"});
    ASSERT_TRUE(response);
    statuses.push_back(response->Status);
    if (response->Status == 429) {
      EXPECT_EQ(header(*response, "Retry-After"), "7");
      EXPECT_EQ(header(*response, "RateLimit-Remaining"), "0");
    }
  }
  // Requests 3 and 6 are refused. A refused request does not count as a file served, which leaves
  // 6 - 2 = 4, kept under the decoded path.
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 429, 200, 200, 429}));
  EXPECT_EQ(fake_.FilesServed().at("a/1000.cls"), 4);
}

// Starts the program, waits for its first output line (printed once it listens), and stops it
// with SIGTERM by its process id.
TEST(FakeGitLabServerProgram, ServesAFolderCountsRequestsAndStopsOnSigterm) {
  testing::TempDir dir;
  // The CRLF shows later that file bytes are served without line-end conversion.
  dir.WriteFile("root/src/A.cls", "Class A {}\r\n");
  dir.WriteFile("root/.git/config", "not served");
  // Kept beside root, not in it, or the port file could be served and counted as a second file.
  const std::string portFile = dir.path() + "/port";
  std::vector<std::string> args = {std::string(DOCFERRY_BUILD_DIR) + "/fake_gitlab_server", "--root", dir.path() + "/root",
                                   "--project", "9:grp/app", "--port-file", portFile, "--token", "t"};
  // These pointers lead into the strings of args, so args must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program's standard output becomes the write end of the pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end. Otherwise a program that dies before printing would
  // never bring end of file, and the read loop would hang.
  close(out[1]);
  std::string firstLine;
  // Blocks until the program prints, and ends at the newline or at end of file.
  for (char c; read(out[0], &c, 1) == 1 && c != '\n';) firstLine += c;
  close(out[0]);

  // Read only after the first line has arrived, when the port is known to be in the file. If the
  // file can't be read, port is not positive and the assertion shows what was printed instead.
  std::ifstream portIn(portFile);
  int port = 0;
  portIn >> port;
  ASSERT_GT(port, 0) << firstLine;
  EXPECT_EQ(firstLine, "fake GitLab on http://127.0.0.1:" + std::to_string(port) + " serving 1 files as project 9 (grp/app)");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<net::Header> token = {{"PRIVATE-TOKEN", "t"}};
  // The refs "any" here and "v1" below were never given to the program: it serves the one folder
  // under either.
  net::HttpResponse listing = get(base + "/api/v4/projects/9/repository/tree?ref=any&recursive=true", token);
  EXPECT_EQ(json::parse(listing.Body).size(), 2u);  // "src" and "src/A.cls"; .git is left out
  EXPECT_EQ(get(base + "/api/v4/projects/grp%2Fapp/repository/files/src%2FA.cls/raw?ref=v1", token).Body, "Class A {}\r\n");
  EXPECT_EQ(get(base + "/api/v4/projects/9/repository/tree").Status, 401);
  // The three requests are the listing, the file and the refused listing, so a 401 still counts as
  // a tree request. The stats request needs no token and does not count itself. Each get waits for
  // its answer, hence one in flight at most.
  EXPECT_EQ(json::parse(get(base + "/_fake/stats").Body),
            json::parse(R"({"requests":3,"tree_requests":2,"file_requests":1,"archive_requests":0,"rate_limited":0,"files_served":1,)"
                        R"("files_served_more_than_once":0,"max_in_flight":1})"));

  // An unhandled SIGTERM would end the process by signal and WIFEXITED would be false, so this
  // asks for an orderly exit. waitpid also reaps the child.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A newcomer's first question to the program is answered, on standard output with status 0.
TEST(FakeGitLabServerProgram, HelpListsTheOptions) {
  const std::string program = std::string(DOCFERRY_BUILD_DIR) + "/fake_gitlab_server";
  testing::ProcessResult help = testing::RunProcess({program, "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("usage: fake_gitlab_server --root DIR [options]\n")) << help.out;
  // Each option must start its own line, indented by two spaces, with a space after its argument;
  // a mention elsewhere in the text does not count.
  for (const char* option : {"--root DIR", "--project ID:PATH", "--port N", "--port-file FILE", "--latency-ms N",
                             "--token T", "--rate-limit-every N", "--retry-after VALUE"})
    EXPECT_NE(help.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  // Without --root the usage is a complaint: standard error and status 2.
  testing::ProcessResult bare = testing::RunProcess({program, "--port", "0"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, help.out);
}

}  // namespace
}  // namespace docferry::fakes
