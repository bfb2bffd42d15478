// Everyday runs in CI, through the built program against the stand-in servers: progress lines
// where there is no terminal, a fast stop when the server is gone, first-contact problems told
// with what to do, the encodings' common spellings, what the report records, and request time
// limits that let a slow but moving answer through while a stalled one fails.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeGitLab;
using fakes::FakeIris;
using fakes::FakeIrisOptions;
using fakes::RecordedRequest;
using fakes::RefusedPort;
using fakes::Reply;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The environment of every run: nothing inherited that names a server or a credential.
const std::map<std::string, std::string> kCleanEnvironment = {
    {"GITLAB_TOKEN", ""}, {"DOCFERRY_ENDPOINT", ""}, {"DOCFERRY_USER", ""}, {"DOCFERRY_PASS", ""}};

ProcessResult runDocferry(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), DocferryBinary());
  std::map<std::string, std::string> changes = kCleanEnvironment;
  for (auto& [name, value] : env) changes[name] = value;
  return RunProcess(args, changes);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t countRequests(const FakeIris& iris, const std::string& method, const std::string& pathPart) {
  size_t n = 0;
  for (const RecordedRequest& request : iris.Requests())
    n += request.method == method && request.path.find(pathPart) != std::string::npos;
  return n;
}

json readJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// A folder of `count` routines, N0.mac, N1.mac, ...
void writeRoutines(const TempDir& dir, int count) {
  for (int i = 0; i < count; ++i) dir.WriteFile(fmt::format("N{}.mac", i), fmt::format("ROUTINE N{}\n", i));
}

// ---- 1. Progress lines where standard error is not a terminal ----

// A run long enough for two progress lines at -stats 1s: eight uploads of 300 ms each, one
// after the other, one of them refused.
struct SlowDeploy {
  FakeIris iris{FakeIrisOptions{.latency = std::chrono::milliseconds(300)}};
  TempDir dir;
  SlowDeploy() {
    writeRoutines(dir, 8);
    iris.SetUploadReply("N0.mac", Reply{.status = 423, .body = "locked"});
  }
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all = {DocferryBinary(), "-dir", dir.path(), "-endpoint", iris.url(),
                                    "-concurrency", "1", "-compile=false"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

TEST(EverydayCiEndToEnd, ProgressLinesGoToStandardErrorOnlyWithoutATerminal) {
  const std::regex statsLine(
      R"(📈 [a-z]+( \d+/\d+ \(\d+%\)| \d+ found)?, \d+ failed(, \d+\.\d/s)?, elapsed \d+\.\ds)");
  SlowDeploy deploy;
  ProcessResult withStats = RunProcess(deploy.args({"-stats", "1s"}), kCleanEnvironment);
  EXPECT_EQ(withStats.status, 2) << withStats.err;
  std::vector<std::string> progress;
  for (const std::string& line : linesOf(withStats.err))
    if (line.starts_with("📈")) progress.push_back(line);
  ASSERT_GE(progress.size(), 2u) << withStats.err;
  for (const std::string& line : progress) EXPECT_TRUE(std::regex_match(line, statsLine)) << line;
  // The last line is the closing one, with the run's final counts.
  EXPECT_THAT(progress.back(), HasSubstr("uploading 8/8 (100%), 1 failed"));
  EXPECT_TRUE(withStats.err.ends_with(progress.back() + "\n\n⚠️  Completed with 1 upload error(s).\n"))
      << withStats.err;
  EXPECT_THAT(withStats.out, Not(HasSubstr("📈")));

  // Without the lines, both streams read exactly as before; -q and -stats 0 write none, and
  // neither does a terminal, where the status line does that job.
  struct Case {
    std::vector<std::string> extra;
    Terminal terminal;
  };
  for (const Case& c : {Case{{"-stats", "0"}, Terminal::None}, Case{{"-stats", "1s", "-q"}, Terminal::None},
                        Case{{"-stats", "1s"}, Terminal::StandardError}}) {
    SlowDeploy again;
    ProcessOptions options{.envChanges = kCleanEnvironment, .terminal = c.terminal};
    ProcessResult quiet = RunProcess(again.args(c.extra), options);
    EXPECT_EQ(quiet.status, 2);
    EXPECT_THAT(quiet.err, Not(HasSubstr("📈"))) << c.extra.back();
    EXPECT_THAT(quiet.out, Not(HasSubstr("📈")));
  }
  ProcessResult off = RunProcess(deploy.args({"-stats", "0"}), kCleanEnvironment);
  std::string errWithoutStats;
  for (const std::string& line : linesOf(withStats.err))
    if (!line.starts_with("📈")) errWithoutStats += line + "\n";
  EXPECT_EQ(off.err, errWithoutStats);
  EXPECT_EQ(off.out, withStats.out);

  // A run shorter than the interval writes no line, and so no closing one either.
  FakeIris quick;
  TempDir one;
  one.WriteFile("A.mac", "ROUTINE A\n");
  ProcessResult fast = RunProcess(
      {DocferryBinary(), "-dir", one.path(), "-endpoint", quick.url(), "-compile=false", "-stats", "10s"},
      kCleanEnvironment);
  EXPECT_EQ(fast.status, 0) << fast.err;
  EXPECT_EQ(fast.err, "");
}

TEST(EverydayCiEndToEnd, BadStatsAndTimeoutValuesAreOptionErrors) {
  for (auto [option, value] : std::vector<std::pair<std::string, std::string>>{
           {"-stats", "often"}, {"-timeout", "0"}, {"-timeout", "-5s"}, {"-timeout", "60"}}) {
    ProcessResult result = runDocferry({"-dir", ".", "-dry-run", option, value});
    EXPECT_EQ(result.status, 2) << option << " " << value;
    EXPECT_THAT(result.err, HasSubstr(fmt::format("invalid value \"{}\" for flag {}: ", value, option)));
    EXPECT_EQ(result.out, "");
  }
}

// ---- 2. Stop when the server is gone ----

TEST(EverydayCiEndToEnd, AServerThatStopsAnsweringEndsTheUploadsAndSkipsTheCompile) {
  // The server information and three uploads are answered; every connection after that is reset.
  FakeIris iris{FakeIrisOptions{.resetAfterRequests = 4}};
  TempDir dir;
  writeRoutines(dir, 50);
  const std::string reportPath = dir.path() + "/report.json";
  ProcessResult result = runDocferry({"-dir", dir.path(), "-endpoint", iris.url(), "-report", reportPath});
  EXPECT_EQ(result.status, 1);

  json report = readJson(reportPath);
  const json& counts = report.at("counts");
  EXPECT_EQ(counts.at("uploaded"), 3);
  const size_t attempts = counts.at("uploaded").get<size_t>() + counts.at("failed").get<size_t>();
  // Five failures in a row, plus what the other three workers had in flight, plus failures
  // that an answered upload, finishing late, broke the row of: each of the three answered
  // uploads can end a row of at most four on a loaded machine.
  EXPECT_GE(attempts, 3u + 5u);
  EXPECT_LE(attempts, 3u + 5u + 3u + 3u * 4u) << report.at("documents").dump(1);
  // libcurl sends a request once more by itself when a reused connection dies without an answer.
  EXPECT_LE(countRequests(iris, "PUT", "/doc/"), 2 * attempts);
  EXPECT_EQ(countRequests(iris, "POST", "/action/compile") + countRequests(iris, "POST", "/work"), 0u);
  const size_t notAttempted = 50 - attempts;
  EXPECT_EQ(counts, (json{{"uploaded", 3},
                          {"unchanged", 0},
                          {"failed", attempts - 3},
                          {"skipped", notAttempted},
                          {"deleted", 0},
                          {"refused", 0}}));
  EXPECT_THAT(result.err, HasSubstr(fmt::format(
                              "\n💥 Error executing pipeline: the server stopped answering: 5 uploads in a row got no "
                              "answer (last: HTTP request failed: PUT {}/api/atelier/v1/USER/doc/",
                              iris.url())));
  EXPECT_THAT(result.err, HasSubstr(fmt::format("); {} document(s) not attempted, nothing compiled. Check that the "
                                                "server is up and reachable, then run again\n",
                                                notAttempted)));
  // Every attempted upload has its outcome line; nothing is said about compiling.
  EXPECT_EQ(linesOf(result.out).size() - 3 - 50 - 2, attempts) << result.out;
  EXPECT_THAT(result.out, Not(HasSubstr("Compiling")));

  EXPECT_EQ(report.at("compile").at("requested"), false);
  EXPECT_EQ(report.at("exit_status"), 1);
}

TEST(EverydayCiEndToEnd, AServerGoneWhileItsCopiesAreReadGetsNoUploads) {
  FakeIris iris{FakeIrisOptions{.resetAfterRequests = 1}};  // only the server information is answered
  TempDir dir;
  writeRoutines(dir, 10);
  ProcessResult result = runDocferry({"-dir", dir.path(), "-endpoint", iris.url(), "-skip-unchanged"});
  EXPECT_EQ(result.status, 1);
  EXPECT_GE(countRequests(iris, "POST", "/docs"), 1u);  // one read, which libcurl may send twice
  EXPECT_LE(countRequests(iris, "POST", "/docs"), 2u);
  EXPECT_EQ(countRequests(iris, "PUT", "/doc/"), 0u);
  EXPECT_THAT(result.err, HasSubstr("💥 Error executing pipeline: the server stopped answering: reading the server's "
                                    "copies got no answer (last: HTTP request failed: POST "));
  EXPECT_THAT(result.err, HasSubstr("); 10 document(s) not attempted, nothing compiled."));
  EXPECT_THAT(result.err, Not(HasSubstr("Uploading all")));
  EXPECT_THAT(result.out, Not(HasSubstr("📤")));
}

// ---- 3. First contact ----

TEST(EverydayCiEndToEnd, TheNamespaceMustBeOneTheServerLists) {
  struct Case {
    std::string ns;
    bool serverListsNone;
    int status;
    size_t uploads;
  };
  for (const Case& c : {Case{"NOSUCH", false, 1, 0}, Case{"user", false, 0, 1}, Case{"%sys", false, 0, 1},
                        Case{"ANYTHING", true, 0, 1}}) {
    SCOPED_TRACE(c.ns);
    FakeIris iris;
    if (c.serverListsNone) {
      iris.SetServerInfoReply(Reply{.body = FakeIris::Envelope(json{
                                        {"content", {{"version", "IRIS 2024.1"}, {"api", 8}, {"namespaces", json::array()}}}})});
    }
    TempDir dir;
    dir.WriteFile("A.mac", "ROUTINE A\n");
    ProcessResult result = runDocferry({"-dir", dir.path(), "-endpoint", iris.url(), "-ns", c.ns});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(countRequests(iris, "PUT", "/doc/"), c.uploads);
    if (c.status == 1) {
      EXPECT_EQ(result.err, "\n💥 Error executing pipeline: namespace 'NOSUCH' does not exist on the server, whose "
                            "namespaces are: %SYS, USER; name one of them with -ns\n");
      EXPECT_THAT(result.out, HasSubstr("✅ Connected to InterSystems IRIS: "));
      EXPECT_THAT(result.out, Not(HasSubstr("📤")));
    }
  }
}

// After a 401, one line names the user and where the password came from, never the password.
TEST(EverydayCiEndToEnd, ARefusedLoginNamesTheUserAndThePasswordSource) {
  const std::string builtInPassword = DOCFERRY_DEFAULT_PASSWORD;
  TempDir secrets;
  const std::string passFile = secrets.WriteFile("pass", "wrong-from-file\n");
  chmod(passFile.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string source;
  };
  const std::string noPassword =
      std::string("no password given (-pass, -pass-file FILE or DOCFERRY_PASS") +
      (builtInPassword.empty() ? "), so an empty password" : "), so the built-in default password");
  const std::string setButEmpty =
      std::string("no password given (-pass, -pass-file FILE or DOCFERRY_PASS; DOCFERRY_PASS is set but empty, which "
                  "counts as not set") +
      (builtInPassword.empty() ? "), so an empty password" : "), so the built-in default password");
  for (const Case& c : {Case{{"-pass", "wrong-pass"}, {}, "the password given with -pass"},
                        Case{{"-pass-file", passFile}, {}, "the password read from -pass-file " + passFile},
                        Case{{}, {{"DOCFERRY_PASS", "wrong-env"}}, "the password from DOCFERRY_PASS"},
                        Case{{}, {}, noPassword}}) {
    FakeIris iris{FakeIrisOptions{.user = "dev", .password = "right"}};
    TempDir dir;
    dir.WriteFile("A.mac", "ROUTINE A\n");
    std::vector<std::string> args = {"-dir", dir.path(), "-endpoint", iris.url(), "-user", "dev"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = runDocferry(args, c.env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("\n💥 Error executing pipeline: failed to connect to Atelier REST API at "
                                      "{}/api/atelier: Atelier API error (HTTP 401): \n"
                                      "🔑 The server refused the user \"dev\" with {}. Check the user (-user, "
                                      "DOCFERRY_USER) and the password.\n",
                                      iris.url(), c.source));
    EXPECT_THAT(result.err, Not(HasSubstr("wrong")));
  }
  // An empty DOCFERRY_PASS counts as not set, and the hint says so.
  FakeIris iris{FakeIrisOptions{.user = "dev", .password = "right"}};
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  ProcessOptions options{.envChanges = kCleanEnvironment};
  // RunProcess unsets a variable given as empty; env(1) sets it to the empty text.
  ProcessResult result = RunProcess({"/usr/bin/env", "DOCFERRY_PASS=", DocferryBinary(), "-dir", dir.path(),
                                     "-endpoint", iris.url(), "-user", "dev"},
                                    options);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("🔑 The server refused the user \"dev\" with " + setButEmpty + "."));
}

// A first contact that fails for a common reason ends with one line on what to check, after
// the run's own error line, which stays as it was.
TEST(EverydayCiEndToEnd, FailedFirstContactsGetAHintAfterTheRunError) {
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  auto errorAndHint = [](const ProcessResult& result) {
    size_t at = result.err.find("\n💥 Error executing pipeline: ");
    return at == std::string::npos ? std::string() : result.err.substr(at);
  };

  FakeIris plain;  // https:// against a server that speaks plain http
  std::string tlsUrl = "https://127.0.0.1:" + std::to_string(plain.port());
  ProcessResult tls = runDocferry({"-dir", dir.path(), "-endpoint", tlsUrl});
  EXPECT_EQ(tls.status, 1);
  EXPECT_THAT(errorAndHint(tls), HasSubstr("wrong version number\n"));
  EXPECT_TRUE(errorAndHint(tls).ends_with(fmt::format(
      "\n🔒 127.0.0.1:{} answered the TLS handshake in plain text: it seems to speak plain http. Try -endpoint with "
      "http:// instead of https://.\n",
      plain.port())))
      << tls.err;

  RefusedPort closed;
  ProcessResult refused = runDocferry({"-dir", dir.path(), "-endpoint", closed.url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(errorAndHint(refused).ends_with(fmt::format(
      "Couldn't connect to server\n🔌 Nothing listens at 127.0.0.1:{} (the connection was refused). Check the host "
      "and port of -endpoint and that the server is running.\n",
      closed.port())))
      << refused.err;

  // GitLab refusing the token: where the token came from, never the token.
  struct TokenCase {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string source;
  };
  for (const TokenCase& c : {TokenCase{{"-gitlab-token", "glpat-wrong1"}, {}, "the token given with -gitlab-token"},
                             TokenCase{{}, {{"GITLAB_TOKEN", "glpat-wrong2"}}, "the token from GITLAB_TOKEN"},
                             TokenCase{{}, {}, "no token (neither -gitlab-token nor GITLAB_TOKEN gave one)"}}) {
    FakeGitLab gitlab;
    gitlab.AddProject("7", "grp/app");
    gitlab.AddFile("grp/app", "main", "A.mac", "ROUTINE A\n");
    gitlab.RequireToken("glpat-right");
    std::vector<std::string> args = {"-gitlab-project", "grp/app", "-gitlab-url", gitlab.url(), "-dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = runDocferry(args, c.env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(errorAndHint(result),
              fmt::format("\n💥 Error executing pipeline: failed to fetch GitLab tree: GitLab API error (HTTP 401): "
                          "{{\"message\":\"401 Unauthorized\"}}\n"
                          "🔑 GitLab at 127.0.0.1:{} refused {}. Check that the token is valid, unexpired and has the "
                          "read_api or read_repository scope (-gitlab-token or GITLAB_TOKEN).\n",
                          gitlab.port(), c.source));
    EXPECT_THAT(result.err, Not(HasSubstr("wrong")));
  }

  // A mistyped Atelier path: the 404 hint names the part of the path that was kept.
  FakeIris iris;
  ProcessResult typo = runDocferry({"-dir", dir.path(), "-endpoint", iris.url() + "/api/atelir"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_TRUE(errorAndHint(typo).ends_with(
      "   -endpoint \"" + iris.url() +
      "/api/atelir\" has the path \"/api/atelir\", and /api/atelier was added after it: check that part of the path "
      "(it is kept only for a server published under a prefix).\n"))
      << typo.err;
}

// The hint after a failed run names the server that failed: a GitLab that is not there names
// -gitlab-url, whether it failed on the tree listing or the archive, and one that refuses a
// file's download names the token (the archive's refusal says what to do itself); an IRIS
// server that is not there names -endpoint.
TEST(EverydayCiEndToEnd, TheHintNamesTheServerThatFailed) {
  const std::string unauthorized = "{\"message\":\"401 Unauthorized\"}";
  auto lastLine = [](const std::string& text) {
    size_t from = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    return from == std::string::npos ? text : text.substr(from + 1);
  };
  auto nothingListens = [](int port, const std::string& option) {
    return fmt::format("🔌 Nothing listens at 127.0.0.1:{} (the connection was refused). Check the host and port of "
                       "{} and that the server is running.\n",
                       port, option);
  };
  auto tokenRefused = [](int port) {
    return fmt::format("🔑 GitLab at 127.0.0.1:{} refused the token given with -gitlab-token. Check that the token is "
                       "valid, unexpired and has the read_api or read_repository scope (-gitlab-token or "
                       "GITLAB_TOKEN).\n",
                       port);
  };
  for (const bool archive : {false, true}) {
    const std::string mode = archive ? "archive" : "file by file";
    auto run = [&](const std::string& gitlabUrl, const std::string& irisUrl) {
      std::vector<std::string> args = {"-gitlab-project", "grp/app", "-gitlab-url", gitlabUrl, "-gitlab-token",
                                       "glpat-x", "-endpoint", irisUrl, "-pass", "x"};
      if (archive) args.push_back("-gitlab-archive");
      return runDocferry(args);
    };
    {  // GitLab is not there (the tree listing, or the archive), the IRIS server is.
      FakeIris iris;
      RefusedPort gitlab;
      ProcessResult result = run(gitlab.url(), iris.url());
      EXPECT_EQ(result.status, 1) << mode;
      EXPECT_EQ(lastLine(result.err), nothingListens(gitlab.port(), "-gitlab-url")) << mode << "\n" << result.err;
      EXPECT_TRUE(iris.Requests().empty()) << mode;
    }
    {  // GitLab refuses the token for a file's download, or for the archive; never blamed on IRIS.
      FakeIris iris;
      FakeGitLab gitlab;
      gitlab.AddProject("7", "grp/app");
      gitlab.AddFile("grp/app", "main", "A.mac", "ROUTINE A\n");
      if (archive)
        gitlab.QueueArchiveReplies({Reply{.status = 401, .body = unauthorized}});
      else
        gitlab.FailFile("A.mac", 401, unauthorized);
      ProcessResult result = run(gitlab.url(), iris.url());
      EXPECT_EQ(result.status, 1) << mode;
      if (archive)
        EXPECT_THAT(lastLine(result.err), ::testing::EndsWith("(HTTP 401): " + unauthorized +
                                                              " (run without -gitlab-archive to read the project "
                                                              "file by file)\n"))
            << result.err;
      else
        EXPECT_EQ(lastLine(result.err), tokenRefused(gitlab.port())) << mode << "\n" << result.err;
      EXPECT_THAT(result.err, Not(HasSubstr("-endpoint"))) << mode;
      EXPECT_TRUE(iris.Requests().empty()) << mode;
    }
    {  // GitLab answers, the IRIS server is not there.
      RefusedPort iris;
      FakeGitLab gitlab;
      gitlab.AddProject("7", "grp/app");
      gitlab.AddFile("grp/app", "main", "A.mac", "ROUTINE A\n");
      ProcessResult result = run(gitlab.url(), iris.url());
      EXPECT_EQ(result.status, 1) << mode;
      EXPECT_EQ(lastLine(result.err), nothingListens(iris.port(), "-endpoint")) << mode << "\n" << result.err;
    }
  }
}

// The archive download is GitLab's too: a GitLab that is not there is named in the hint, not the
// IRIS server, which answers.
TEST(EverydayCiEndToEnd, AFailedArchiveDownloadGetsAGitLabHint) {
  FakeIris iris;
  RefusedPort dead;
  ProcessResult result = runDocferry({"-gitlab-project", "grp/app", "-gitlab-url", dead.url(), "-gitlab-token", "x",
                                      "-gitlab-archive", "-endpoint", iris.url(), "-pass", "x"});
  EXPECT_EQ(result.status, 1);
  // libcurl's own words say how long the connection took: "after N ms".
  EXPECT_TRUE(result.err.starts_with(fmt::format(
      "\n💥 Error executing pipeline: failed to fetch GitLab archive: GitLab API request failed: GET "
      "{}/api/v4/projects/grp%2Fapp/repository/archive.tar.gz?sha=main: Failed to connect to 127.0.0.1 port {} after ",
      dead.url(), dead.port())))
      << result.err;
  EXPECT_TRUE(result.err.ends_with(fmt::format(
      " ms: Couldn't connect to server\n🔌 Nothing listens at 127.0.0.1:{} (the connection was refused). Check the "
      "host and port of -gitlab-url and that the server is running.\n",
      dead.port())))
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3);
  EXPECT_TRUE(iris.Requests().empty());
}

TEST(EverydayCiEndToEnd, AnEndpointWithoutTheAtelierApiGetsAHint) {
  FakeIris iris;
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  ProcessResult result = runDocferry({"-dir", dir.path(), "-endpoint", iris.url() + "/api/atelier/v1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr(": Atelier API error (HTTP 404): "));
  EXPECT_THAT(result.err, ::testing::EndsWith(fmt::format(
                              "\n🔎 Nothing answers as the Atelier API at {}/api/atelier/v1/ (HTTP 404). -endpoint "
                              "should be the server's URL that ends in /api/atelier, such as "
                              "http://iris.example:52773/api/atelier.\n",
                              iris.url())));
}

// A URL that cannot work is told before anything is scanned; the run then goes on as usual:
// the scan and its listing, then the failure to reach the server, and exit status 1.
TEST(EverydayCiEndToEnd, UrlsThatCannotWorkAreToldBeforeTheScanAndTheRunFailsAsUsual) {
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  const std::string irisExample = "write it like http://iris.example:52773/api/atelier";
  const std::string gitlabExample = "write it like https://gitlab.example.com";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string runError;  // how the run itself ends
  };
  for (const Case& c : {
           Case{{"-dir", dir.path(), "-endpoint", "127.0.0.1:52773"}, "-endpoint \"127.0.0.1:52773\"",
                "failed to connect to Atelier REST API at 127.0.0.1:52773/api/atelier: HTTP request failed: "
                "unsupported protocol scheme in URL 127.0.0.1:52773/api/atelier/"},
           Case{{"-dir", dir.path(), "-atelier-url", "ftp://127.0.0.1/api/atelier"},
                "-endpoint \"ftp://127.0.0.1/api/atelier\"",
                "failed to connect to Atelier REST API at ftp://127.0.0.1/api/atelier: HTTP request failed: "
                "unsupported protocol scheme in URL ftp://127.0.0.1/api/atelier/"},
           Case{{"-dir", dir.path(), "-endpoint", "http:///api/atelier"}, "-endpoint \"http:///api/atelier\"",
                "failed to connect to Atelier REST API at http:///api/atelier: failed to create request: invalid URL "
                "http:///api/atelier/"},
           Case{{"-dir", dir.path(), "-endpoint", ""}, "-endpoint \"\"",
                "failed to connect to Atelier REST API at /api/atelier: HTTP request failed: unsupported protocol "
                "scheme in URL /api/atelier/"},
           Case{{"-gitlab-project", "g/p", "-gitlab-url", "gitlab.example", "-dry-run"},
                "-gitlab-url \"gitlab.example\"",
                "failed to fetch GitLab tree: GitLab API request failed: unsupported protocol scheme in URL "
                "gitlab.example/api/v4/projects/g%2Fp/repository/tree?ref=main&recursive=true&per_page=100&page=1"},
       }) {
    ProcessResult result = runDocferry(c.args);
    EXPECT_EQ(result.status, 1) << c.message;
    const bool gitlab = c.message.starts_with("-gitlab");
    EXPECT_EQ(result.err, fmt::format("⚠️  {} is not an http:// or https:// URL with a host, so no request to it "
                                      "can succeed; {}\n\n💥 Error executing pipeline: {}\n",
                                      c.message, gitlab ? gitlabExample : irisExample, c.runError));
    if (gitlab)
      EXPECT_EQ(result.out, "🦊 Fetching file tree from GitLab Project: g/p (ref: main, path: )\n");
    else
      EXPECT_THAT(result.out, HasSubstr("A.mac"));
  }
  // A dry run from a folder never reaches the server, so its endpoint is not judged.
  ProcessResult dry = runDocferry({"-dir", dir.path(), "-endpoint", "nowhere", "-dry-run"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.err, "");
}

// Runs that stop before connecting (an empty folder), so the built-in endpoint is never reached.
TEST(EverydayCiEndToEnd, TheBuiltInEndpointIsNamedWhenTheUserGaveNone) {
  TempDir empty;
  const std::string notice =
      "ℹ️  No -endpoint given: connecting to the built-in endpoint http://192.168.0.10:52773/api/atelier. Name your "
      "server with -endpoint URL (or DOCFERRY_ENDPOINT).\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool told;
  };
  for (const Case& c : {Case{{}, {}, true}, Case{{"-dry-run"}, {}, false},
                        Case{{}, {{"DOCFERRY_ENDPOINT", "http://127.0.0.1:9/api/atelier"}}, false},
                        Case{{"-endpoint", "http://127.0.0.1:9"}, {}, false},
                        Case{{"-atelier-url", "http://127.0.0.1:9"}, {}, false}}) {
    std::vector<std::string> args = {"-dir", empty.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = runDocferry(args, c.env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.told ? notice : "");
    EXPECT_EQ(result.out, fmt::format("📁 Scanning local directory: {}\n⚠️  No supported ObjectScript files (.cls, "
                                      ".mac, .inc, .dfi, etc.) found.\n",
                                      empty.path()));
  }
}

TEST(EverydayCiEndToEnd, EncodingsAreAcceptedInTheirCommonSpellings) {
  struct Case {
    std::string spelling;
    std::string bytes;     // of the one source line after "ROUTINE E"
    std::string uploaded;  // that line as the server received it
  };
  for (const Case& c : {Case{"utf8", "x\xC3\xA9", "x\xC3\xA9"}, Case{"UTF-8", "x\xC3\xA9", "x\xC3\xA9"},
                        Case{"latin-1", "x\xE9", "x\xC3\xA9"}, Case{"ISO-8859-1", "x\xE9", "x\xC3\xA9"},
                        Case{"iso8859-1", "x\xE9", "x\xC3\xA9"}, Case{"Latin1", "x\x80", "x\xC2\x80"},
                        Case{"windows-1252", "x\x80", "x\xE2\x82\xAC"}, Case{"CP-1252", "x\x80", "x\xE2\x82\xAC"},
                        Case{"cp1252", "x\x80", "x\xE2\x82\xAC"}}) {
    SCOPED_TRACE(c.spelling);
    FakeIris iris;
    TempDir dir;
    dir.WriteFile("E.mac", "ROUTINE E\n" + c.bytes + "\n");
    ProcessResult result =
        runDocferry({"-dir", dir.path(), "-endpoint", iris.url(), "-encoding", c.spelling, "-compile=false"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(iris.StoredDocument("USER", "E.mac"), (std::vector<std::string>{"ROUTINE E", c.uploaded}));
  }
  ProcessResult unknown = runDocferry({"-dir", ".", "-dry-run", "-encoding", "latin9"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("invalid value \"latin9\" for flag -encoding"));
}

// ---- 4. What the report records ----

TEST(EverydayCiEndToEnd, TheReportRecordsRefusalsTheServerVersionAndUnreachedDocuments) {
  TempDir dir;
  const std::string sources = dir.MakeDir("src");
  dir.WriteFile("src/a/Same.mac", "ROUTINE Same\n");
  dir.WriteFile("src/b/Same.mac", "ROUTINE Same\n");
  dir.WriteFile("src/Bad.mac", "ROUTINE Bad\nx\xE9\n");
  dir.WriteFile("src/Good.mac", "ROUTINE Good\n");
  const std::string outside = dir.WriteFile("outside.mac", "ROUTINE Out\n");
  std::filesystem::create_symlink(outside, dir.path() + "/src/Out.mac");
  const std::string reportPath = dir.path() + "/report.json";

  // The checks before upload: each problem on its document; the good one was never attempted.
  FakeIris iris;
  ProcessResult refused = runDocferry({"-dir", sources, "-endpoint", iris.url(), "-report", reportPath});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(iris.RequestCount(), 0u);
  json report = readJson(reportPath);
  std::vector<std::string> records;
  for (const json& document : report.at("documents"))
    records.push_back(fmt::format("{} {} {}", document.at("file").get<std::string>(),
                                  document.at("outcome").get<std::string>(), document.at("error").dump()));
  EXPECT_EQ(records, (std::vector<std::string>{
                         "Bad.mac refused \"Bad.mac is not valid UTF-8: line 2 holds the byte 0xE9\"",
                         "Good.mac skipped null",
                         fmt::format("Out.mac refused \"Out.mac is a symbolic link to {}, which leads outside the "
                                     "folder, to {}\"",
                                     outside, std::filesystem::canonical(outside).string()),
                         "a/Same.mac refused \"Document Same.mac would come from 2 files: a/Same.mac, b/Same.mac\"",
                         "b/Same.mac refused \"Document Same.mac would come from 2 files: a/Same.mac, b/Same.mac\"",
                     }));
  EXPECT_EQ(report.at("counts").at("refused"), 4);
  EXPECT_EQ(report.at("counts").at("skipped"), 1);
  EXPECT_EQ(report.at("server_version"), nullptr);

  // A server that answers: its version string.
  std::filesystem::remove(dir.path() + "/src/b/Same.mac");
  std::filesystem::remove(dir.path() + "/src/Bad.mac");
  std::filesystem::remove(dir.path() + "/src/Out.mac");
  ProcessResult deployed = runDocferry({"-dir", sources, "-endpoint", iris.url(), "-report", reportPath});
  EXPECT_EQ(deployed.status, 0) << deployed.err;
  EXPECT_EQ(readJson(reportPath).at("server_version"), FakeIrisOptions{}.version);

  // A server that cannot be reached: every listed document, never attempted.
  RefusedPort refusedPort;
  ProcessResult unreachable = runDocferry({"-dir", sources, "-endpoint", refusedPort.url(), "-report", reportPath});
  EXPECT_EQ(unreachable.status, 1);
  report = readJson(reportPath);
  EXPECT_EQ(report.at("documents").size(), 2u);
  for (const json& document : report.at("documents")) EXPECT_EQ(document.at("outcome"), "skipped");
  EXPECT_EQ(report.at("counts").at("skipped"), 2);
  EXPECT_EQ(report.at("server_version"), nullptr);
  EXPECT_THAT(report.at("error").get<std::string>(), HasSubstr("failed to connect to Atelier REST API at "));
}

// ---- 5. Request time limits ----

TEST(EverydayCiEndToEnd, ARequestThatKeepsMovingIsNeverCutButAStalledOneFailsAtTheLimit) {
  using std::chrono::milliseconds;
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");

  // The server information, 3 KB, sent 100 bytes every 100 ms: three seconds, three times the limit.
  FakeIris trickling;
  json content = {{"version", "IRIS slow link"}, {"api", 8}, {"namespaces", {"USER"}},
                  {"padding", std::string(3000, '.')}};
  trickling.SetServerInfoReply(Reply{.body = FakeIris::Envelope(json{{"content", content}}),
                                     .trickleEvery = milliseconds(100),
                                     .trickleChunk = 100});
  auto started = std::chrono::steady_clock::now();
  ProcessResult moving = runDocferry({"-dir", dir.path(), "-endpoint", trickling.url(), "-timeout", "1s"});
  EXPECT_EQ(moving.status, 0) << moving.err;
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(2500));
  EXPECT_THAT(moving.out, HasSubstr("✅ Connected to InterSystems IRIS: IRIS slow link (Namespace: USER)\n"));

  // Accepted, then never answered: the run fails after about the limit, not the default minute.
  FakeIris stalled;
  stalled.SetServerInfoReply(Reply{.delay = milliseconds(30000)});
  started = std::chrono::steady_clock::now();
  ProcessResult stuck = runDocferry({"-dir", dir.path(), "-endpoint", stalled.url(), "-timeout", "1s"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stuck.status, 1);
  EXPECT_THAT(stuck.err, HasSubstr(fmt::format("failed to connect to Atelier REST API at {}/api/atelier: HTTP request "
                                               "failed: GET {}/api/atelier/: nothing sent or received for 1000 ms "
                                               "(the -timeout limit)\n",
                                               stalled.url(), stalled.url())));
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(10000));

  // GitLab requests take the limit too once -timeout is given.
  FakeGitLab gitlab;
  gitlab.AddProject("7", "grp/app");
  gitlab.AddFile("grp/app", "main", "src/A.mac", "ROUTINE A\n");
  gitlab.QueueFileReplies("src/A.mac", {Reply{.delay = milliseconds(30000)}});
  started = std::chrono::steady_clock::now();
  ProcessResult slowGitLab = runDocferry({"-gitlab-project", "grp/app", "-gitlab-url", gitlab.url(), "-dry-run",
                                          "-timeout", "1s"});
  EXPECT_EQ(slowGitLab.status, 1);
  EXPECT_THAT(slowGitLab.err, HasSubstr("failed to download GitLab file src/A.mac: "));
  EXPECT_THAT(slowGitLab.err, HasSubstr("nothing sent or received for 1000 ms (the -timeout limit)"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(10000));
}

}  // namespace
}  // namespace docferry::testing
