// The built program redeploying into the fake IRIS server with -skip-unchanged, and compiling
// through the work queue: output bytes, exit statuses, the requests the server saw, and a real
// Ctrl-C or SIGTERM sent to the running program.
#include <gtest/gtest.h>

#include <csignal>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The line the program prints once the server has answered with its version. Project::head() ends
// with it, so the output checks built on head() also pin the server text and the namespace USER
// byte for byte.
const std::string kConnected =
    "✅ Connected to InterSystems IRIS: IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 "
    "2024 16:01:42 EDT (Namespace: USER)\n";

// One upload at a time keeps the "Uploaded" lines in listing order, which lets tests compare the
// whole output as one string. The extra options go last, so a test can give an option again, as
// the SIGTERM test does with -concurrency 2.
std::vector<std::string> docferryArgs(const FakeIris& server, const TempDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {DocferryBinary(), "-dir", dir.path(), "-endpoint", server.url(),
                                   "-pass", "pw", "-concurrency", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

ProcessResult runDocferry(const FakeIris& server, const TempDir& dir, std::vector<std::string> extra = {}) {
  return RunProcess(docferryArgs(server, dir, std::move(extra)));
}

// Counts requests since the server was made, so a test that deploys first has to subtract an
// earlier count. The target is matched by substring and includes the query: "/doc/" finds uploads
// but not the read of "/docs", while "/work" also matches "/work/1001", and there the method tells
// a start from a cancel.
size_t count(const FakeIris& server, const std::string& method, const std::string& pathPart) {
  size_t n = 0;
  for (const fakes::RecordedRequest& r : server.Requests())
    n += r.method == method && r.target.find(pathPart) != std::string::npos;
  return n;
}

// A small project: a persistent class (a compile adds a Storage section to it on the server),
// another class, a routine and an include file.
struct Project {
  TempDir dir;
  Project() {
    dir.WriteFile("src/Demo/App.cls", "Class Demo.App Extends %Persistent\n{\n\nProperty Name As %String;\n\n}\n");
    dir.WriteFile("src/Demo/Util.cls", "Class Demo.Util\n{\n\nClassMethod Hi()\n{\n  quit\n}\n\n}\n");
    dir.WriteFile("rtn/Tool.mac", "ROUTINE Tool\n  quit\n");
    dir.WriteFile("inc/Macros.inc", "#define A 1\n");
  }
  // The opening of standard output that every run on this project shares, from the scan line to
  // the connection line. It knows two listings only: the four files the constructor writes, and
  // those plus rtn/New.mac when `files` is 5. Another file in the project needs another case here.
  std::string head(size_t files) const {
    std::string listing = "📁 Scanning local directory: " + dir.path() + "\n🔍 Discovered " + std::to_string(files) +
                          " file(s) for upload:\n"
                          "   • inc/Macros.inc  ➔  [IRIS Doc: Macros.inc]\n";
    // The listing is sorted by path, so New.mac comes after the include file and before Tool.mac.
    if (files == 5) listing += "   • rtn/New.mac  ➔  [IRIS Doc: New.mac]\n";
    return listing +
           "   • rtn/Tool.mac  ➔  [IRIS Doc: Tool.mac]\n"
           "   • src/Demo/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n"
           "   • src/Demo/Util.cls  ➔  [IRIS Doc: Demo.Util.cls]\n" +
           kConnected;
  }
};

// A first, full deploy, so that the server holds and has compiled every document.
void deployed(const FakeIris& server, const Project& project) {
  ProcessResult first = runDocferry(server, project.dir);
  // A failed ASSERT leaves only this helper, not the test that called it; the test then runs on
  // and may report follow-up failures.
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::optional<std::vector<std::string>> app = server.StoredDocument("USER", "Demo.App.cls");
  ASSERT_TRUE(app);
  // From here on the server's Demo.App.cls is longer than the local file. The redeploy tests rely
  // on that: they expect "Unchanged [Demo.App.cls]", so the comparison has to disregard the added
  // Storage section.
  ASSERT_NE(std::find(app->begin(), app->end(), "Storage Default"), app->end());  // the server added it
}

TEST(IncrementalEndToEnd, ARedeployWithNoChangeUploadsAndCompilesNothing) {
  FakeIris server;
  Project project;
  deployed(server, project);
  // Taken after the first deploy, so that the difference below counts the second run alone.
  size_t before = server.RequestCount();

  ProcessResult again = runDocferry(server, project.dir, {"-skip-unchanged"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, project.head(4) +
                           "\n🔎 Comparing 4 document(s) with the server's copies...\n"
                           "   ⏭️  Unchanged [Macros.inc]\n"
                           "   ⏭️  Unchanged [Tool.mac]\n"
                           "   ⏭️  Unchanged [Demo.App.cls]\n"
                           "   ⏭️  Unchanged [Demo.Util.cls]\n"
                           "\n📊 0 uploaded, 4 unchanged, 0 failed\n"
                           "\n✅ Nothing to compile: no document changed, and the server has compiled every one.\n");
  // Two requests for four documents: the comparison reads them all in one request, and neither an
  // upload nor a compile follows.
  EXPECT_EQ(server.RequestCount() - before, 2u);  // server information and one read
  EXPECT_EQ(server.Requests().back().target, "/api/atelier/v1/USER/docs");
}

TEST(IncrementalEndToEnd, APartialChangeUploadsAndCompilesOnlyWhatDiffers) {
  FakeIris server;
  Project project;
  deployed(server, project);
  // Only the method body differs, "quit 1" for "quit"; this document exists on the server and must
  // be found changed.
  project.dir.WriteFile("src/Demo/Util.cls", "Class Demo.Util\n{\n\nClassMethod Hi()\n{\n  quit 1\n}\n\n}\n");
  // This one is not on the server at all, and has to be uploaded like a changed one.
  project.dir.WriteFile("rtn/New.mac", "ROUTINE New\n");
  size_t uploadsBefore = count(server, "PUT", "/doc/");

  ProcessResult again = runDocferry(server, project.dir, {"-skip-unchanged"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  // No flags are given, yet the compile runs with 'ckb', where a full upload uses 'ck'. The counts
  // add up to the listing: 2 uploaded and 3 unchanged make 5.
  EXPECT_EQ(again.out, project.head(5) +
                           "\n🔎 Comparing 5 document(s) with the server's copies...\n"
                           "   ⏭️  Unchanged [Macros.inc]\n"
                           "   ⏭️  Unchanged [Tool.mac]\n"
                           "   ⏭️  Unchanged [Demo.App.cls]\n"
                           "\n📤 Uploading 2 document(s) to namespace 'USER'...\n"
                           "   ✓ Uploaded [New.mac]\n"
                           "   ✓ Uploaded [Demo.Util.cls]\n"
                           "\n📊 2 uploaded, 3 unchanged, 0 failed\n"
                           "\n⚙️  Compiling 2 document(s) with flags 'ckb'...\n"
                           "📋 --- IRIS Compilation Output ---\n"
                           "   Compilation started on 12/16/2026 10:11:12 with qualifiers 'ckb'\n"
                           "   Compiling routine New.mac\n"
                           "   Compiling class Demo.Util\n"
                           "   Compilation finished successfully in 0.012s.\n"
                           "-----------------------------------\n"
                           "🎉 Compilation completed successfully!\n");
  EXPECT_EQ(count(server, "PUT", "/doc/") - uploadsBefore, 2u);
  EXPECT_EQ(server.LastCompiledDocuments(), (std::vector<std::string>{"New.mac", "Demo.Util.cls"}));
}

TEST(IncrementalEndToEnd, ADocumentStoredButNeverCompiledIsCompiledWithTheChanges) {
  FakeIris server;
  Project project;
  deployed(server, project);
  // Same text as the local file, but stored as not compiled (the last argument). The comparison
  // therefore finds nothing to upload, and only the compiled state can bring the document into the
  // compile.
  server.StoreDocument("USER", "Macros.inc", {"#define A 1"}, false);
  project.dir.WriteFile("rtn/Tool.mac", "ROUTINE Tool\n  quit 2\n");

  // These flags already contain a b, so they must reach the compile as given, without a second
  // one.
  ProcessResult again = runDocferry(server, project.dir, {"-skip-unchanged", "-compile-flags", "cbk"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("   ⏭️  Unchanged [Macros.inc] (not compiled yet)\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\n📊 1 uploaded, 3 unchanged, 0 failed\n"
                           "\n⚙️  Compiling 2 document(s) with flags 'cbk'...\n"),
            std::string::npos)
      << again.out;
  // Uploaded documents come first, then the unchanged ones that lack a compile, although
  // Macros.inc stands before Tool.mac in the listing. So 1 uploaded and 3 unchanged still give 2
  // to compile.
  EXPECT_EQ(server.LastCompiledDocuments(), (std::vector<std::string>{"Tool.mac", "Macros.inc"}));
  EXPECT_TRUE(server.IsCompiled("USER", "Macros.inc"));
}

TEST(IncrementalEndToEnd, AServerThatCannotReadDocumentsGetsEverythingUploaded) {
  FakeIris server(FakeIrisOptions{.documentsEndpoint = false});
  Project project;
  ProcessResult run = runDocferry(server, project.dir, {"-skip-unchanged"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Only the start and the end of the message are fixed here; the server's own error text stands
  // between them.
  EXPECT_TRUE(run.err.starts_with("⚠️  Cannot compare with the server's copies: Atelier API error (HTTP 404): "))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n    Uploading all 4 document(s), as without -skip-unchanged.\n")) << run.err;
  EXPECT_NE(run.out.find("\n🔎 Comparing 4 document(s) with the server's copies...\n"
                         "\n📤 Uploading 4 document(s) to namespace 'USER'...\n"),
            std::string::npos)
      << run.out;
  // Back to plain 'ck': after a failed comparison the run behaves as one without -skip-unchanged,
  // so the summary line is absent too.
  EXPECT_NE(run.out.find("⚙️  Compiling 4 document(s) with flags 'ck'...\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("📊"), std::string::npos);
  EXPECT_EQ(count(server, "PUT", "/doc/"), 4u);
  // The refused read is tried once, neither repeated nor split up per document.
  EXPECT_EQ(count(server, "POST", "/docs"), 1u);
}

TEST(WorkQueueEndToEnd, ConsoleArrivesInPiecesAndPrintsAsCompilingInOneRequestDid) {
  // Long enough for the program to ask several times while the compile runs, so that the console
  // text arrives in parts.
  FakeIris queue(FakeIrisOptions{.compileDuration = 1200ms});
  FakeIris noQueue(FakeIrisOptions{.workQueue = false});
  Project project;
  auto started = Clock::now();
  ProcessResult polled = runDocferry(queue, project.dir);
  // A lower bound: the program may not report success before the work on the server has ended.
  EXPECT_GE(Clock::now() - started, 1200ms);
  ProcessResult single = runDocferry(noQueue, project.dir);
  EXPECT_EQ(polled.status, 0) << polled.err;
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(polled.err, "");
  // Both servers start empty and the server's address is not printed, so any difference comes from
  // the way of compiling.
  EXPECT_EQ(polled.out, single.out);
  EXPECT_TRUE(polled.out.ends_with("   Compiling class Demo.Util\n"
                                   "   Compilation finished successfully in 0.012s.\n"
                                   "-----------------------------------\n"
                                   "🎉 Compilation completed successfully!\n"))
      << polled.out;

  size_t pieces = 0;
  // An answer may carry no new lines; only those with text count as pieces.
  for (const fakes::ConsoleHandout& handout : queue.ConsoleHandouts()) pieces += !handout.lines.empty();
  EXPECT_GE(pieces, 3u);
  EXPECT_EQ(count(queue, "POST", "/action/compile"), 0u);
  // Without the queue: one refused start, then the compile in one request.
  EXPECT_EQ(count(noQueue, "POST", "/work"), 1u);
  EXPECT_EQ(count(noQueue, "POST", "/action/compile?flags=ck"), 1u);
}

TEST(WorkQueueEndToEnd, ErrorsInTheFinalAnswerFailTheRun) {
  FakeIris server(FakeIrisOptions{.compileDuration = 300ms});
  Project project;
  // The fake server reports an error for a routine holding this word; the start of the work itself
  // succeeds.
  project.dir.WriteFile("rtn/Bad.mac", "ROUTINE Bad\n COMPILE_ERROR\n");
  ProcessResult run = runDocferry(server, project.dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.ends_with("   Detected 1 errors during compilation.\n"
                                "-----------------------------------\n"
                                "❌ Compilation reported errors: ERROR #5475: Error compiling routine: Bad.mac.\n"))
      << run.out;
  EXPECT_EQ(run.err,
            "\n💥 Error executing pipeline: compilation reported errors: ERROR #5475: Error compiling routine: Bad.mac.\n");
}

TEST(WorkQueueEndToEnd, TheCompileTimeoutCancelsTheWork) {
  // Far beyond both the 1s timeout and the 10s bound below, so a program that waited for the end
  // would fail the test.
  FakeIris server(FakeIrisOptions{.compileDuration = 60s});
  Project project;
  auto started = Clock::now();
  ProcessResult run = runDocferry(server, project.dir, {"-compile-timeout", "1s"});
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.ends_with("-----------------------------------\n"
                                "❌ Compilation cancelled after 1s; documents compiled so far stay compiled.\n"))
      << run.out;
  EXPECT_EQ(run.err, "\n💥 Error executing pipeline: compilation did not finish within -compile-timeout 1s and was "
                     "cancelled; raise -compile-timeout, or set it to 0 for no limit\n");
  // 1001 is the number the fake gives its first work. One DELETE and no work left show that the
  // compile was stopped on the server, not merely abandoned.
  EXPECT_EQ(count(server, "DELETE", "/work/1001"), 1u);
  EXPECT_EQ(server.WorksInProgress(), 0u);
}

TEST(WorkQueueEndToEnd, CtrlCDuringTheCompileCancelsTheWork) {
  FakeIris server(FakeIrisOptions{.compileDuration = 60s});
  Project project;
  Clock::time_point signalled;
  ProcessResult run = RunProcessSignalledWhen(
      docferryArgs(server, project.dir, {}), [&] { return !server.ConsoleHandouts().empty(); }, SIGINT, &signalled);
  EXPECT_LT(Clock::now() - signalled, 3s);
  // 128 plus the signal number: SIGINT is 2, hence 130; SIGTERM is 15, hence 143 in the next test.
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.err, "\n✋ Cancelled by Ctrl-C: the compile was stopped on the server; documents compiled so far "
                     "stay compiled.\n");
  // Console text received before the signal stays printed and the closing rule still follows, but
  // no verdict line.
  EXPECT_TRUE(run.out.ends_with("   Compilation started on 12/16/2026 10:11:12 with qualifiers 'ck'\n"
                                "-----------------------------------\n"))
      << run.out;
  EXPECT_EQ(count(server, "DELETE", "/work/1001"), 1u);
  EXPECT_EQ(server.WorksInProgress(), 0u);
}

TEST(WorkQueueEndToEnd, SigtermDuringUploadsStopsHandingThemOut) {
  FakeIris server(FakeIrisOptions{.latency = 300ms});
  Project project;
  ProcessResult run = RunProcessSignalledWhen(
      docferryArgs(server, project.dir, {"-concurrency", "2"}), [&] { return count(server, "PUT", "/doc/") >= 2; },
      SIGTERM);
  EXPECT_EQ(run.status, 143);
  EXPECT_EQ(run.err, "\n✋ Cancelled by SIGTERM: 2 document(s) not uploaded, nothing compiled. Run again to finish "
                     "the sync.\n");
  // No document name is checked, as either of the two parallel uploads may finish first.
  EXPECT_NE(run.out.find("📤 Uploading 4 document(s) to namespace 'USER'...\n   ✓ Uploaded ["), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Compiling"), std::string::npos);
  EXPECT_EQ(count(server, "PUT", "/doc/"), 2u);
  EXPECT_EQ(count(server, "POST", "/work"), 0u);
}

}  // namespace
}  // namespace docferry::testing
