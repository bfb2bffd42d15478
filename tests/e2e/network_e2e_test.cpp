// The built program on an unreliable or private network: rate-limit waits and -retries (notes on
// standard error, standard output unchanged), -cacert and -insecure against a server whose
// certificate comes from a test authority, and -trace without a secret in it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeGitLab;
using fakes::FakeIris;
using fakes::HtmlReply;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ProcessResult runDocferry(std::vector<std::string> args) {
  args.insert(args.begin(), DocferryBinary());
  return RunProcess(args, std::map<std::string, std::string>{{"GITLAB_TOKEN", ""}});
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// A GitLab project of three sources, synchronised into the fake IRIS server one upload at a time
// (so that the outcome lines come in a fixed order).
struct GitLabToIris {
  FakeGitLab gitlab;
  FakeIris iris;
  GitLabToIris() {
    gitlab.AddProject("7", "grp/app");
    gitlab.AddFile("grp/app", "main", "src/A.mac", "ROUTINE A\n");
    gitlab.AddFile("grp/app", "main", "src/B.mac", "ROUTINE B\n");
    gitlab.AddFile("grp/app", "main", "src/C.inc", "#define C 1\n");
  }
  ProcessResult Run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-gitlab-project", "grp/app", "-gitlab-url", gitlab.url(), "-endpoint",
                                     iris.url(), "-pass", "pw", "-concurrency", "1", "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runDocferry(args);
  }
};

// A rate limit is waited out without being asked for: the run reads as a clean one, and the
// wait is told on standard error.
TEST(NetworkEndToEnd, ARateLimitIsWaitedOutAndTold) {
  GitLabToIris clean;
  ProcessResult expected = clean.Run();
  ASSERT_EQ(expected.status, 0) << expected.err;

  GitLabToIris limited;
  limited.gitlab.QueueFileReplies(
      "src/B.mac", {Reply{.status = 429, .body = R"({"message":"Retry later"})", .headers = {{"Retry-After", "1"}}}});
  ProcessResult result = limited.Run();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected.out);
  EXPECT_EQ(result.err, fmt::format("⏳ 127.0.0.1:{} answered 429; waiting 1.0 s before trying again (wait 1 of 5)\n",
                                    limited.gitlab.port()));
  EXPECT_EQ(limited.gitlab.FilesServed(), (std::map<std::string, int>{{"src/A.mac", 1}, {"src/B.mac", 1}, {"src/C.inc", 1}}));
}

// With -retries, an upload that met a transient failure is sent again; the outcome line is the
// usual one, and the retry shows only as a note.
TEST(NetworkEndToEnd, RetriesTurnTransientFailuresIntoOneOutcome) {
  GitLabToIris clean;
  ProcessResult expected = clean.Run();
  ASSERT_EQ(expected.status, 0) << expected.err;

  GitLabToIris flaky;
  flaky.iris.QueueUploadReplies("A.mac", {HtmlReply(503, "Service Unavailable")});
  flaky.iris.QueueUploadReplies("C.inc", {HtmlReply(502, "Bad Gateway"), HtmlReply(504, "Gateway Timeout")});
  ProcessResult result = flaky.Run({"-retries", "2"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected.out);
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("↻ retrying PUT /api/atelier/v1/USER/doc/A\\.mac in 0\\.[45] s after HTTP 503 "
                             "\\(attempt 2 of 3\\)\n"
                             "↻ retrying PUT /api/atelier/v1/USER/doc/C\\.inc in 0\\.[45] s after HTTP 502 "
                             "\\(attempt 2 of 3\\)\n"
                             "↻ retrying PUT /api/atelier/v1/USER/doc/C\\.inc in (0\\.[89]|1\\.0) s after HTTP 504 "
                             "\\(attempt 3 of 3\\)\n")))
      << result.err;

  // Without -retries the same failure is reported as before.
  GitLabToIris once;
  once.iris.QueueUploadReplies("A.mac", {HtmlReply(503, "Service Unavailable")});
  ProcessResult plain = once.Run();
  EXPECT_EQ(plain.status, 2);
  EXPECT_THAT(plain.out, HasSubstr("   ❌ Upload failed [A.mac]: Atelier API error (HTTP 503): <!DOCTYPE html>"));
  EXPECT_EQ(plain.err, "\n⚠️  Completed with 1 upload error(s).\n");
}

// An upload whose connection is reset before any answer is sent again whole: the document's
// body is produced afresh for the second attempt, and the run reads as a clean one.
TEST(NetworkEndToEnd, AnUploadResetBeforeItsAnswerIsSentAgain) {
  GitLabToIris clean;
  ProcessResult expected = clean.Run();
  ASSERT_EQ(expected.status, 0) << expected.err;

  GitLabToIris reset;
  reset.iris.QueueUploadReplies("B.mac", {Reply{.resetConnection = true}});
  ProcessResult result = reset.Run({"-retries", "1"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, expected.out);
  // The body is sent again either by the retry policy (which says so) or, on a reused connection
  // that died, by the HTTP library itself, which rewinds the streamed body: both are a resend.
  EXPECT_TRUE(result.err.empty() ||
              std::regex_match(result.err, std::regex("↻ retrying PUT /api/atelier/v1/USER/doc/B\\.mac in 0\\.[45] s "
                                                      "after [^\n]+ \\(attempt 2 of 2\\)\n")))
      << result.err;
  EXPECT_EQ(reset.iris.UploadsOf("B.mac").count, 2u);
  EXPECT_EQ(reset.iris.StoredDocument("USER", "B.mac"), (std::vector<std::string>{"ROUTINE B"}));
}

TEST(NetworkEndToEnd, RetriesMustBeAReasonableCount) {
  for (std::string value : {"-1", "101"}) {
    ProcessResult result = runDocferry({"-dir", ".", "-dry-run", "-retries", value});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "❌ Error: -retries must be between 0 and 100, not " + value + ".\n");
  }
}

// A server certificate signed by a test authority: accepted with -cacert naming the authority,
// refused without it (the message says what would help), and not checked at all with -insecure.
TEST(NetworkEndToEnd, CertificatesFromAPrivateAuthority) {
  TempDir dir;
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    ProcessResult made = RunProcess(args);
    ASSERT_EQ(made.status, 0) << made.err;
  };
  const std::string ca = dir.path() + "/ca.pem", caKey = dir.path() + "/ca.key";
  const std::string cert = dir.path() + "/server.pem", key = dir.path() + "/server.key";
  const std::string request = dir.path() + "/server.csr";
  const std::string extensions = dir.WriteFile("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=docferry test authority",
           "-keyout", caKey, "-out", ca});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", request});
  openssl({"x509", "-req", "-in", request, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-days", "2", "-extfile",
           extensions, "-out", cert});
  dir.WriteFile("src/A.mac", "ROUTINE A\n");

  FakeIris iris(fakes::FakeIrisOptions{.certFile = cert, .keyFile = key});
  ASSERT_THAT(iris.url(), StartsWith("https://127.0.0.1:"));
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-dir", dir.path() + "/src", "-endpoint", iris.url(), "-pass", "pw"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runDocferry(args);
  };

  ProcessResult trusted = run({"-cacert", ca});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.err, "");
  EXPECT_THAT(trusted.out, HasSubstr("   ✓ Uploaded [A.mac]\n"));

  ProcessResult refused = run({});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, StartsWith("\n💥 Error executing pipeline: failed to connect to Atelier REST API at " +
                                      iris.url() + "/api/atelier: HTTP request failed: GET " + iris.url() +
                                      "/api/atelier/: SSL certificate problem: "));
  EXPECT_TRUE(refused.err.ends_with(
      "; if the server's certificate comes from a private authority, pass its PEM file with -cacert FILE "
      "(-insecure skips the check, for a test server only)\n"))
      << refused.err;

  ProcessResult unchecked = run({"-insecure"});
  EXPECT_EQ(unchecked.status, 0) << unchecked.err;
  EXPECT_EQ(unchecked.err,
            "⚠️  -insecure: server certificates are not checked, so anyone on the network path can read and change "
            "this run's traffic. Use it only with a test server.\n");
  EXPECT_EQ(unchecked.out, trusted.out);

  ProcessResult missing = run({"-cacert", dir.path() + "/absent.pem"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "❌ Error: cannot read the -cacert file " + dir.path() +
                             "/absent.pem: No such file or directory. Name a PEM file of trusted certificate "
                             "authorities.\n");
}

// -trace shows every exchange, and nothing secret: not the password (given as an option and
// inside the URL), not the token, not the session cookie.
TEST(NetworkEndToEnd, TraceShowsEachExchangeAndNoSecret) {
  GitLabToIris run;
  run.gitlab.RequireToken("glpat-very-secret");
  std::string endpoint = run.iris.url();
  endpoint.insert(endpoint.find("://") + 3, "dev:url-s3cret@");
  std::vector<std::string> args = {"-gitlab-project", "grp/app", "-gitlab-url", run.gitlab.url(),
                                   "-gitlab-token",   "glpat-very-secret", "-endpoint", endpoint,
                                   "-user",           "dev", "-pass", "opt-s3cret", "-concurrency", "1", "-trace"};
  ProcessResult traced = runDocferry(args);
  ASSERT_EQ(traced.status, 0) << traced.err;
  args.pop_back();  // the same run without -trace
  ProcessResult plain = runDocferry(args);
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_EQ(plain.err, "");

  std::vector<std::string> lines = linesOf(traced.err);
  ASSERT_EQ(lines.size(), 1u + 3u + 1u + 3u + 2u);  // listing, downloads, server info, uploads, compile
  const std::regex exchange(R"(→ (GET|PUT|POST) /api/\S+ → (200|201|202) in \d+ ms)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, exchange)) << line;
  EXPECT_THAT(lines[0], StartsWith("→ GET /api/v4/projects/grp%2Fapp/repository/tree?ref=main&recursive=true"));
  EXPECT_THAT(lines[5], StartsWith("→ PUT /api/atelier/v1/USER/doc/"));
  EXPECT_THAT(lines[8], StartsWith("→ POST /api/atelier/v1/USER/work → 202 in "));
  EXPECT_THAT(lines[9], StartsWith("→ GET /api/atelier/v1/USER/work/"));
  for (std::string secret : {"s3cret", "glpat", "CSPSESSIONID", "Basic ", "dev:"})
    EXPECT_EQ(traced.err.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace docferry::testing
