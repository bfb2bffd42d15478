// The built program against hostile servers: answers past their limits, compressed answers
// nobody asked for, credentials that must not follow a redirect or come
// back in a server's text, a poll or an upload that hangs, and a server that always says "wait".
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "fakes/fake_http.h"
#include "fakes/hostile_cases.h"
#include "net/secret_mask.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::FakeHttpServer;
using fakes::HostileCase;
using fakes::HostileServer;
using fakes::RecordedRequest;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

struct Timed {
  ProcessResult result;
  Clock::duration took;
};

Timed runDocferry(std::vector<std::string> args) {
  args.insert(args.begin(), DocferryBinary());
  Clock::time_point started = Clock::now();
  ProcessResult result = RunProcess(args, std::map<std::string, std::string>{{"GITLAB_TOKEN", ""}});
  return {result, Clock::now() - started};
}

size_t countRequests(const HostileServer& server, std::string_view method, std::string_view part) {
  size_t n = 0;
  for (const fakes::RawRequest& request : server.Requests())
    n += request.method == method && request.target.find(part) != std::string::npos;
  return n;
}

struct HostileRun {
  std::string name;                // the hostile case
  std::vector<std::string> extra;  // options beyond the source and the server
  bool gitlab = false;             // the hostile server stands for GitLab (dry run), not IRIS
  int status = 1;
  std::string says;  // part of what the run prints
  size_t maxRequests = 3;
};

// Each hostile answer ends the run with a message naming what was refused, after a few requests
// and a few seconds, however much more the server would have sent.
TEST(HostileServersEndToEnd, AnswersPastTheirLimitsAndUnaskedEncodingsEndTheRun) {
  const std::vector<HostileRun> runs = {
      {"info-endless", {}, false, 1, "the server information answer passed its limit of 16 MB"},
      {"upload-endless", {}, false, 1, "❌ Upload failed [A.mac]: failed to read response body: PUT "},
      {"upload-endless", {}, false, 1, "the upload answer passed its limit of 16 MB"},
      {"upload-error-1mb", {}, false, 1, "EEEE [... cut: 65536 of 1048576 bytes shown]\n"},
      // The comparison is given up, and every document uploaded as without -skip-unchanged; the
      // limit is 16 MB plus eight times the local text, in whole megabytes.
      {"docs-endless", {"-skip-unchanged"}, false, 0, "the documents answer passed its limit of 17 MB", 5},
      {"poll-endless", {}, false, 1, "the work-queue answer passed its limit of 16 MB", 4},
      {"work-id-dotdot", {}, false, 1, "compile work accepted with an unusable id \"..\": a work id is made of letters"},
      {"info-gzip-bomb", {}, false, 1,
       "the server sent its answer with Transfer-Encoding: gzip, chunked, which was not asked for; refused"},
      {"info-content-gzip", {}, false, 1,
       "the server sent its answer with Content-Encoding: gzip, which was not asked for; refused"},
      {"tree-endless", {}, true, 1, "the GitLab tree page passed its limit of 16 MB"},
      {"raw-file-endless", {}, true, 1, "the GitLab raw file passed its limit of 256 MB"},
  };
  TempDir dir;
  dir.WriteFile("src/A.mac", "ROUTINE A\n");
  for (const HostileRun& run : runs) {
    SCOPED_TRACE(run.name + ": " + run.says);
    HostileServer server(HostileCase(run.name));
    ASSERT_NE(server.port(), 0);
    std::vector<std::string> args;
    if (run.gitlab)
      args = {"-gitlab-project", "grp/app", "-gitlab-url", server.url(), "-dry-run"};
    else
      args = {"-dir", dir.path() + "/src", "-endpoint", server.url(), "-pass", "pw", "-concurrency", "1"};
    args.insert(args.end(), run.extra.begin(), run.extra.end());
    Timed timed = runDocferry(args);
    EXPECT_EQ(timed.result.status, run.status) << timed.result.out << timed.result.err;
    EXPECT_THAT(timed.result.out + timed.result.err, HasSubstr(run.says));
    EXPECT_LT(timed.took, 20s);
    EXPECT_LE(server.RequestCount(), run.maxRequests);
    EXPECT_LT(timed.result.out.size() + timed.result.err.size(), 100'000u);
  }
}

// A session cookie belongs to the server that set it: a redirect to another port gets neither
// the cookie nor the Basic credential, and a redirect from https down to http is not followed.
TEST(HostileServersEndToEnd, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  TempDir dir;
  dir.WriteFile("src/A.mac", "ROUTINE A\n");
  FakeHttpServer elsewhere([](const RecordedRequest&) {
    return Reply{.status = 201,
                 .body = R"({"status":{"errors":[],"summary":""},"console":[],"result":{"name":"A.mac","status":""}})"};
  });
  FakeHttpServer origin([&](const RecordedRequest& request) {
    if (request.method == "GET")
      return Reply{.body = fakes::ServerInfoBody(),
                   .headers = {{"Set-Cookie", "CSPSESSIONID-SP-52773-UP-api-atelier-=S3SS10N; path=/"}}};
    if (request.path.find("/redirected") != std::string::npos) return Reply{.status = 404};
    return Reply{.status = 307, .headers = {{"Location", elsewhere.url() + request.target}}};
  });
  Timed timed = runDocferry({"-dir", dir.path() + "/src", "-endpoint", origin.url(), "-user", "dev", "-pass",
                             "s3cretpw", "-compile=false"});
  EXPECT_EQ(timed.result.status, 0) << timed.result.out << timed.result.err;
  std::vector<RecordedRequest> atOrigin = origin.Requests();
  ASSERT_EQ(atOrigin.size(), 2u);
  EXPECT_EQ(atOrigin[1].method, "PUT");
  EXPECT_THAT(atOrigin[1].Header("cookie"), HasSubstr("S3SS10N"));  // the cookie is kept for its own server
  std::vector<RecordedRequest> atElsewhere = elsewhere.Requests();
  ASSERT_EQ(atElsewhere.size(), 1u);
  EXPECT_EQ(atElsewhere[0].method, "PUT");
  EXPECT_FALSE(atElsewhere[0].HasHeader("cookie"));
  EXPECT_FALSE(atElsewhere[0].HasHeader("authorization"));
  EXPECT_EQ(atElsewhere[0].body, R"({"enc":false,"content":["ROUTINE A"]})");

  // https to http.
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    ASSERT_EQ(RunProcess(args).status, 0);
  };
  const std::string cert = dir.path() + "/server.pem", key = dir.path() + "/server.key";
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
           "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  FakeHttpServer plain([](const RecordedRequest&) { return Reply{.body = fakes::ServerInfoBody()}; });
  FakeHttpServer secure(
      [&](const RecordedRequest& request) {
        return Reply{.status = 302, .headers = {{"Location", plain.url() + request.target}}};
      },
      fakes::FakeHttpServerOptions{.certFile = cert, .keyFile = key});
  Timed down = runDocferry({"-dir", dir.path() + "/src", "-endpoint", secure.url(), "-pass", "s3cretpw", "-cacert", cert});
  EXPECT_EQ(down.result.status, 1);
  EXPECT_THAT(down.result.err, HasSubstr("refused a redirect from https to plain http (" + plain.url() +
                                         "/api/atelier/); point the URL at the server's https address instead"));
  EXPECT_EQ(secure.RequestCount(), 1u);
  EXPECT_EQ(plain.RequestCount(), 0u);
}

// Neither the password nor the Basic credential shows when a server echoes them, nor a password
// whose "/" or "#" keeps the endpoint URL from being read; not in the output, not in the report.
TEST(HostileServersEndToEnd, CredentialsAreMaskedInWhatIsPrintedAndReported) {
  TempDir dir;
  dir.WriteFile("src/A.mac", "ROUTINE A\n");
  const std::string basic = net::Base64Encode("dev:s3cretpw");
  HostileServer echo(HostileCase("echo-credentials"));
  const std::string report = dir.path() + "/report.json";
  Timed echoed =
      runDocferry({"-dir", dir.path() + "/src", "-endpoint", echo.url(), "-user", "dev", "-pass", "s3cretpw", "-report", report});
  EXPECT_EQ(echoed.result.status, 1);
  EXPECT_THAT(echoed.result.err, HasSubstr("authorization: Basic xxxxx\n"));
  for (const std::string& text : {echoed.result.out, echoed.result.err, ReadWholeFile(report)}) {
    EXPECT_THAT(text, Not(HasSubstr("s3cretpw")));
    EXPECT_THAT(text, Not(HasSubstr(basic)));
  }
  ASSERT_EQ(echo.RequestCount(), 1u);
  EXPECT_EQ(echo.Requests()[0].Header("authorization"), "Basic " + basic);  // it was sent, only not shown

  HostileServer sound(HostileCase("upload-hang"));
  for (std::string password : {"pa/ss#word", "pa?ss/word"}) {
    std::string endpoint = "http://dev:" + password + "@127.0.0.1:" + std::to_string(sound.port());
    Timed masked = runDocferry({"-dir", dir.path() + "/src", "-endpoint", endpoint, "-report", report});
    EXPECT_EQ(masked.result.status, 1);
    EXPECT_THAT(masked.result.err, HasSubstr("http://xxxxx@127.0.0.1:"));
    for (const std::string& text : {masked.result.out, masked.result.err, ReadWholeFile(report)})
      EXPECT_THAT(text, Not(HasSubstr(password.substr(0, 4))));
  }
}

// A poll the server never answers is cut when -compile-timeout runs out, and the work is
// cancelled on the server.
TEST(HostileServersEndToEnd, AHungCompilePollEndsAtTheCompileTimeout) {
  TempDir dir;
  dir.WriteFile("src/A.mac", "ROUTINE A\n");
  HostileServer server(HostileCase("poll-hang"));
  Timed timed = runDocferry(
      {"-dir", dir.path() + "/src", "-endpoint", server.url(), "-pass", "pw", "-compile-timeout", "2s"});
  EXPECT_EQ(timed.result.status, 1);
  EXPECT_THAT(timed.result.out, HasSubstr("❌ Compilation cancelled after 2s; documents compiled so far stay compiled.\n"));
  EXPECT_GE(timed.took, 2s);
  EXPECT_LT(timed.took, 8s);
  EXPECT_EQ(countRequests(server, "GET", "/work/1001"), 1u);
  EXPECT_EQ(countRequests(server, "DELETE", "/work/1001"), 1u);
}

// SIGTERM while an upload hangs: the request is cut within a moment, the run ends with 143 and
// the report is written.
TEST(HostileServersEndToEnd, SigtermCutsAHungRequestAndWritesTheReport) {
  TempDir dir;
  dir.WriteFile("src/A.mac", "ROUTINE A\n");
  HostileServer server(HostileCase("upload-hang"));
  const std::string report = dir.path() + "/report.json";
  Clock::time_point signalled;
  ProcessResult run = RunProcessSignalledWhen(
      {DocferryBinary(), "-dir", dir.path() + "/src", "-endpoint", server.url(), "-pass", "pw", "-report", report},
      [&] { return countRequests(server, "PUT", "/doc/A.mac") == 1; }, SIGTERM, &signalled);
  EXPECT_LT(Clock::now() - signalled, 3s);
  EXPECT_EQ(run.status, 143) << run.out << run.err;
  EXPECT_THAT(ReadWholeFile(report), HasSubstr("\"cancelled\": true"));
}

// A server that says "wait" to everything holds the run no longer than -wait-limit; a wait it
// asks for beyond the longest single wait (a date in year 9999) counts as that longest wait.
TEST(HostileServersEndToEnd, RateLimitWaitsStopAtTheWaitLimit) {
  TempDir dir;
  dir.WriteFile("src/A.mac", "ROUTINE A\n");
  HostileServer limited(HostileCase("rate-limit"));
  Timed timed = runDocferry({"-dir", dir.path() + "/src", "-endpoint", limited.url(), "-pass", "pw", "-wait-limit", "2s"});
  EXPECT_EQ(timed.result.status, 1);
  EXPECT_THAT(timed.result.err,
              HasSubstr(fmt::format("GET {}/api/atelier/: 127.0.0.1:{} answered 429 and asked to wait 1.0 s, but this "
                                    "run has already waited 2.0 s on rate limits and may wait 2.0 s in all; raise "
                                    "-wait-limit to wait longer",
                                    limited.url(), limited.port())));
  EXPECT_EQ(limited.RequestCount(), 3u);
  EXPECT_LT(timed.took, 6s);

  HostileServer forever(HostileCase("retry-after-9999"));
  Timed far = runDocferry({"-dir", dir.path() + "/src", "-endpoint", forever.url(), "-pass", "pw", "-wait-limit", "30s"});
  EXPECT_EQ(far.result.status, 1);
  EXPECT_THAT(far.result.err, HasSubstr("answered 429 and asked to wait 60.0 s, but this run has already waited 0.0 s"));
  EXPECT_EQ(forever.RequestCount(), 1u);

  Timed bad = runDocferry({"-dir", ".", "-dry-run", "-wait-limit", "soon"});
  EXPECT_EQ(bad.result.status, 2);
  EXPECT_THAT(bad.result.err, HasSubstr("invalid value \"soon\" for flag -wait-limit: "));
}

}  // namespace
}  // namespace docferry::testing
