// The built program synchronising into the fake IRIS server, from a folder and from the fake
// GitLab server: output bytes and exit statuses.
#include <gtest/gtest.h>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeGitLab;
using fakes::FakeIris;
using fakes::Reply;

const std::string kVersionLine =
    "IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 2024 16:01:42 EDT";

ProcessResult runDocferry(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), DocferryBinary());
  return RunProcess(args, env);
}

// The compile console carries the server's clock; compare around it.
void expectOutputAround(const std::string& out, const std::string& head, const std::string& tail) {
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_TRUE(out.ends_with(tail)) << out;
}

TEST(SyncEndToEnd, FolderIntoServerWithCompilation) {
  FakeIris iris(fakes::FakeIrisOptions{.user = "dev", .password = "s3cret-pass"});
  TempDir dir;
  dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  dir.WriteFile("inc/Macros.inc", "#define A 1\n");
  ProcessResult result = runDocferry({"-dir", dir.path(), "-endpoint", iris.url(), "-user", "dev", "-pass",
                                      "s3cret-pass", "-concurrency", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expectOutputAround(result.out,
                     "📁 Scanning local directory: " + dir.path() +
                         "\n"
                         "🔍 Discovered 2 file(s) for upload:\n"
                         "   • inc/Macros.inc  ➔  [IRIS Doc: Macros.inc]\n"
                         "   • src/Demo/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n"
                         "✅ Connected to InterSystems IRIS: " +
                         kVersionLine +
                         " (Namespace: USER)\n"
                         "\n"
                         "📤 Uploading 2 document(s) to namespace 'USER'...\n"
                         "   ✓ Uploaded [Macros.inc]\n"
                         "   ✓ Uploaded [Demo.App.cls]\n"
                         "\n"
                         "⚙️  Compiling 2 document(s) with flags 'ck'...\n"
                         "📋 --- IRIS Compilation Output ---\n",
                     "-----------------------------------\n🎉 Compilation completed successfully!\n");
  EXPECT_EQ(result.out.find("s3cret-pass"), std::string::npos);
  EXPECT_TRUE(iris.StoredDocument("USER", "Demo.App.cls"));
}

TEST(SyncEndToEnd, ExitStatusTellsPartialAndTotalFailure) {
  TempDir dir;
  dir.WriteFile("A.mac", "a\n");
  dir.WriteFile("B.mac", "b\n");

  FakeIris partial;
  partial.SetUploadReply("B.mac", Reply{.status = 423, .body = ""});
  ProcessResult some = runDocferry({"-dir", dir.path(), "-endpoint", partial.url(), "-pass", "pw"});
  EXPECT_EQ(some.status, 2);
  EXPECT_EQ(some.err, "\n⚠️  Completed with 1 upload error(s).\n");
  EXPECT_NE(some.out.find("   ❌ Upload failed [B.mac]: Atelier API error (HTTP 423): \n"), std::string::npos);
  EXPECT_NE(some.out.find("🎉 Compilation completed successfully!\n"), std::string::npos);

  FakeIris refusing;
  refusing.SetUploadReply("A.mac", Reply{.status = 401, .body = ""});
  refusing.SetUploadReply("B.mac", Reply{.status = 200, .body = "<html>not json</html>"});
  ProcessResult all = runDocferry({"-dir", dir.path(), "-endpoint", refusing.url() + "/api/atelier/", "-user", "dev",
                                   "-pass", "wrong-secret", "-compile=false"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.err, "\n💥 Error executing pipeline: all uploads failed (2 error(s))\n");
  EXPECT_EQ(all.out.find("wrong-secret"), std::string::npos);

  FakeIris compileFails;
  compileFails.SetCompileReply(Reply{.status = 500, .body = "oops"});
  ProcessResult failedCompile = runDocferry({"-dir", dir.path(), "-endpoint", compileFails.url(), "-pass", "pw"});
  EXPECT_EQ(failedCompile.status, 1);
  EXPECT_EQ(failedCompile.err, "\n💥 Error executing pipeline: Atelier API error (HTTP 500): oops\n");
  EXPECT_TRUE(failedCompile.out.ends_with("❌ Compilation request failed: Atelier API error (HTTP 500): oops\n"));
}

TEST(SyncEndToEnd, GitLabProjectPreviewAndSync) {
  FakeGitLab gitlab;
  gitlab.AddProject("42", "grp/app");
  gitlab.RequireToken("glpat-test-token");
  gitlab.AddFile("grp/app", "v2", "src/Demo/Main.cls", "Class Demo.Main\n{\n}\n");
  gitlab.AddFile("grp/app", "v2", "src/rtn/Tool.mac", "ROUTINE Tool\n");
  gitlab.AddFile("grp/app", "v2", "docs/index.md", "# docs");
  FakeIris iris;

  std::map<std::string, std::string> env = {{"GITLAB_TOKEN", "glpat-test-token"}};
  ProcessResult preview = runDocferry({"-gitlab-project", "grp/app", "-gitlab-ref", "v2", "-gitlab-path", "src",
                                       "-gitlab-url", gitlab.url() + "/", "-endpoint", iris.url(), "-dry-run", "-v"},
                                      env);
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.err, "");
  EXPECT_EQ(preview.out,
            "🦊 Fetching file tree from GitLab Project: grp/app (ref: v2, path: src)\n"
            "  📥 Downloading src/Demo/Main.cls...\n"
            "  📥 Downloading src/rtn/Tool.mac...\n"
            "🔍 Discovered 2 file(s) for upload:\n"
            "   • src/Demo/Main.cls  ➔  [IRIS Doc: Demo.Main.cls]\n"
            "   • src/rtn/Tool.mac  ➔  [IRIS Doc: Tool.mac]\n"
            "\n"
            "🚀 Dry-run enabled. Skipping upload and compilation.\n");
  EXPECT_TRUE(iris.Requests().empty());

  ProcessResult sync = runDocferry(
      {"-gitlab-project", "42", "-gitlab-ref", "v2", "-gitlab-url", gitlab.url(), "-endpoint", iris.url()}, env);
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_NE(sync.out.find("📤 Uploading 2 document(s) to namespace 'USER'...\n"), std::string::npos);
  EXPECT_EQ(iris.StoredDocument("USER", "Tool.mac"), std::vector<std::string>{"ROUTINE Tool"});

  ProcessResult refused = runDocferry(
      {"-gitlab-project", "42", "-gitlab-url", gitlab.url(), "-gitlab-token", "wrong-token", "-endpoint", iris.url()});
  EXPECT_EQ(refused.status, 1);
  // The error line, then the hint that says where the refused token came from (never the token).
  EXPECT_EQ(refused.err, "\n💥 Error executing pipeline: failed to fetch GitLab tree: GitLab API error (HTTP 401): "
                         "{\"message\":\"401 Unauthorized\"}\n"
                         "🔑 GitLab at " + gitlab.url().substr(7) + " refused the token given with -gitlab-token. Check "
                         "that the token is valid, unexpired and has the read_api or read_repository scope "
                         "(-gitlab-token or GITLAB_TOKEN).\n");
  EXPECT_EQ((refused.out + refused.err).find("wrong-token"), std::string::npos);
}

}  // namespace
}  // namespace docferry::testing
