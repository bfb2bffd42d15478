// A whole run against the fake IRIS server: uploads, outcome lines, compilation, and the
// result each outcome leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <thread>

#include "fakes/fake_iris.h"
#include "pipeline/pipeline.h"
#include "test_support.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

using fakes::FakeIris;
using fakes::Reply;
using testing::TempDir;

struct RunFixture {
  TempDir dir;
  std::ostringstream out, err;

  PipelineConfig config(const FakeIris& server, int64_t concurrency = 1) {
    PipelineConfig c;
    c.AtelierClient = atelier::NewClient(server.url(), "dev", "pw",
                                         {atelier::WithHttpOptions({.Timeout = std::chrono::milliseconds(5000),
                                                                    .KeepCookies = true})});
    c.Directory = dir.path();
    c.Concurrency = concurrency;
    return c;
  }

  RunOutcome run(PipelineConfig c) {
    ui::Printer printer(out, err);
    return NewPipeline(std::move(c))->Run(printer);
  }
};

size_t countRequests(const FakeIris& server, const std::string& method) {
  auto requests = server.Requests();
  return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                           [&](const fakes::RecordedRequest& r) { return r.method == method; }));
}

TEST(Delivery, UploadsEveryDocumentAndCompilesThemInOneWork) {
  FakeIris server;
  RunFixture f;
  f.dir.WriteFile("a/One.cls", "Class Demo.One\n{\n}\n");
  f.dir.WriteFile("b/Two.mac", "ROUTINE Two\n  Quit\n");
  RunOutcome outcome = f.run(f.config(server));

  ASSERT_FALSE(outcome.Error) << outcome.Error->message();
  ASSERT_TRUE(outcome.Result);
  EXPECT_EQ(outcome.Result->UploadedDocs, (std::vector<std::string>{"Demo.One.cls", "Two.mac"}));
  EXPECT_TRUE(outcome.Result->FailedUploads.empty());
  EXPECT_FALSE(outcome.Result->Compile.Console.empty());

  std::string expectedStart = "📁 Scanning local directory: " + f.dir.path() +
                              "\n"
                              "🔍 Discovered 2 file(s) for upload:\n"
                              "   • a/One.cls  ➔  [IRIS Doc: Demo.One.cls]\n"
                              "   • b/Two.mac  ➔  [IRIS Doc: Two.mac]\n"
                              "✅ Connected to InterSystems IRIS: IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 "
                              "(Build 267U) Thu Apr 25 2024 16:01:42 EDT (Namespace: USER)\n"
                              "\n"
                              "📤 Uploading 2 document(s) to namespace 'USER'...\n"
                              "   ✓ Uploaded [Demo.One.cls]\n"
                              "   ✓ Uploaded [Two.mac]\n"
                              "\n"
                              "⚙️  Compiling 2 document(s) with flags 'ck'...\n"
                              "📋 --- IRIS Compilation Output ---\n";
  std::string text = f.out.str();
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
  EXPECT_TRUE(text.ends_with("-----------------------------------\n🎉 Compilation completed successfully!\n")) << text;

  // Server information, two uploads, the compile's start and its one poll (the fake compiles at once).
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(server.StoredDocument("USER", "Two.mac"), (std::vector<std::string>{"ROUTINE Two", "  Quit"}));
  EXPECT_EQ(requests[3].method + " " + requests[3].target, "POST /api/atelier/v1/USER/work");
  EXPECT_EQ(requests[3].body,
            R"({"request":"compile","documents":["Demo.One.cls","Two.mac"],"flags":"ck","source":false})");
  EXPECT_EQ(requests[4].method + " " + requests[4].target, "GET /api/atelier/v1/USER/work/1001");
  EXPECT_EQ(server.WorksInProgress(), 0u);
}

TEST(Delivery, PartialFailureCompilesWhatArrived) {
  FakeIris server;
  server.SetUploadReply("Bad.mac", Reply{.status = 423, .body = "locked"});
  RunFixture f;
  f.dir.WriteFile("Good.mac", "ROUTINE Good\n");
  f.dir.WriteFile("x/Bad.mac", "ROUTINE Bad\n");
  RunOutcome outcome = f.run(f.config(server, 3));

  ASSERT_FALSE(outcome.Error);
  EXPECT_EQ(outcome.Result->FailedUploads.size(), 1u);
  EXPECT_EQ(outcome.Result->FailedUploads.at("Bad.mac").message(), "Atelier API error (HTTP 423): locked");
  EXPECT_EQ(outcome.Result->UploadedDocs, std::vector<std::string>{"Good.mac"});
  std::string text = f.out.str();
  size_t failedLines = 0;
  for (size_t pos = 0; (pos = text.find("   ❌ Upload failed [Bad.mac]: Atelier API error (HTTP 423): locked\n", pos)) !=
                       std::string::npos;
       ++pos)
    ++failedLines;
  EXPECT_EQ(failedLines, 1u);
  EXPECT_NE(text.find("🎉 Compilation completed successfully!\n"), std::string::npos);
  EXPECT_EQ(server.LastCompiledDocuments(), std::vector<std::string>{"Good.mac"});
}

TEST(Delivery, EveryUploadFailingIsAnErrorAndNothingIsCompiled) {
  FakeIris server;
  server.SetUploadReply("A.mac", Reply{.status = 500, .body = "boom"});
  server.SetUploadReply("B.mac", Reply{.status = 200, .body = ""});
  RunFixture f;
  f.dir.WriteFile("A.mac", "x\n");
  f.dir.WriteFile("B.mac", "y\n");
  RunOutcome outcome = f.run(f.config(server, 2));

  ASSERT_TRUE(outcome.Error);
  EXPECT_EQ(outcome.Error->message(), "all uploads failed (2 error(s))");
  ASSERT_TRUE(outcome.Result);
  EXPECT_TRUE(outcome.Result->FailedUploads.at("B.mac").message().starts_with("failed to unmarshal upload response: "));
  EXPECT_EQ(countRequests(server, "POST"), 0u);
  EXPECT_EQ(f.out.str().find("Compiling"), std::string::npos);
}

TEST(Delivery, CompileOffStopsAfterTheOutcomeLines) {
  FakeIris server;
  RunFixture f;
  f.dir.WriteFile("A.inc", "#define X 1\n");
  PipelineConfig c = f.config(server);
  c.Compile = false;
  RunOutcome outcome = f.run(std::move(c));
  ASSERT_FALSE(outcome.Error);
  EXPECT_TRUE(f.out.str().ends_with("   ✓ Uploaded [A.inc]\n"));
  EXPECT_TRUE(outcome.Result->Compile.Console.empty());
  EXPECT_EQ(countRequests(server, "POST"), 0u);
}

TEST(Delivery, FailedCompileRequestIsTheRunsError) {
  FakeIris server;
  server.SetCompileReply(Reply{.status = 504, .body = "<html>gateway timeout</html>"});
  RunFixture f;
  f.dir.WriteFile("A.mac", "x\n");
  RunOutcome outcome = f.run(f.config(server));
  ASSERT_TRUE(outcome.Error);
  EXPECT_EQ(outcome.Error->message(), "Atelier API error (HTTP 504): <html>gateway timeout</html>");
  ASSERT_TRUE(outcome.Result && outcome.Result->Compile.Failure);
  EXPECT_TRUE(f.out.str().ends_with(
      "❌ Compilation request failed: Atelier API error (HTTP 504): <html>gateway timeout</html>\n"));
}

TEST(Delivery, CompileErrorsInsideA200AnswerFailTheRun) {
  FakeIris server;
  RunFixture f;
  f.dir.WriteFile("Bad.cls", "Class Demo.Bad\n{\n COMPILE_ERROR\n}\n");
  RunOutcome outcome = f.run(f.config(server));
  ASSERT_TRUE(outcome.Error);
  EXPECT_TRUE(outcome.Error->message().starts_with("compilation reported errors: ")) << outcome.Error->message();
  ASSERT_TRUE(outcome.Result->Compile.Failure);
  std::string text = f.out.str();
  EXPECT_EQ(text.find("🎉"), std::string::npos);
  EXPECT_NE(text.find("-----------------------------------\n❌ Compilation reported errors: "), std::string::npos) << text;

  // With no summary, the number of errors stands in for it.
  FakeIris second;
  second.SetCompileReply(Reply{.body = FakeIris::Envelope(nlohmann::json{{"content", nlohmann::json::array()}}, {},
                                                          nlohmann::json::array({"first", "second"}), "")});
  RunFixture g;
  g.dir.WriteFile("A.mac", "x\n");
  RunOutcome counted = g.run(g.config(second));
  ASSERT_TRUE(counted.Error);
  EXPECT_EQ(counted.Error->message(), "compilation reported errors: 2 error(s)");
  EXPECT_NE(g.out.str().find("❌ Compilation reported errors: 2 error(s)\n"), std::string::npos);
}

TEST(Delivery, ConsoleLinesThatAreOnlyWhiteSpaceAreSkipped) {
  FakeIris server;
  server.SetCompileReply(Reply{.body = FakeIris::Envelope(nlohmann::json{{"content", nlohmann::json::array()}},
                                                          {"", "  \t", "\u00a0\u3000", "  kept as is  ", "\r\n"})});
  RunFixture f;
  f.dir.WriteFile("A.mac", "x\n");
  RunOutcome outcome = f.run(f.config(server));
  ASSERT_FALSE(outcome.Error);
  EXPECT_TRUE(f.out.str().ends_with("📋 --- IRIS Compilation Output ---\n"
                                    "     kept as is  \n"
                                    "-----------------------------------\n"
                                    "🎉 Compilation completed successfully!\n"))
      << f.out.str();
  EXPECT_EQ(outcome.Result->Compile.Console.size(), 5u);
}

TEST(Delivery, UnreachableServerStopsBeforeAnyUpload) {
  int freePort = 0;
  {
    FakeIris closed;  // take a port, then let it go so nothing listens there
    freePort = std::stoi(closed.url().substr(closed.url().rfind(':') + 1));
  }
  RunFixture f;
  f.dir.WriteFile("A.mac", "x\n");
  PipelineConfig c;
  c.AtelierClient = atelier::NewClient("http://dev:topsecret@127.0.0.1:" + std::to_string(freePort), "", "");
  c.Directory = f.dir.path();
  RunOutcome outcome = f.run(std::move(c));
  // The listed document is kept, never attempted, for the report.
  ASSERT_TRUE(outcome.Result);
  ASSERT_EQ(outcome.Result->Documents.size(), 1u);
  EXPECT_EQ(outcome.Result->Documents[0].Outcome, DocumentOutcome::Skipped);
  EXPECT_FALSE(outcome.Result->ServerVersion);
  ASSERT_TRUE(outcome.Error);
  std::string prefix = "failed to connect to Atelier REST API at http://dev:xxxxx@127.0.0.1:" + std::to_string(freePort) +
                       "/api/atelier: HTTP request failed: ";
  EXPECT_TRUE(outcome.Error->message().starts_with(prefix)) << outcome.Error->message();
  EXPECT_EQ(outcome.Error->message().find("topsecret"), std::string::npos);
  EXPECT_EQ(f.out.str().find("Connected"), std::string::npos);
}

TEST(Delivery, NoMoreUploadsInFlightThanWorkers) {
  FakeIris server(fakes::FakeIrisOptions{.latency = std::chrono::milliseconds(30)});
  RunFixture f;
  for (int i = 0; i < 12; ++i) f.dir.WriteFile("R" + std::to_string(i) + ".mac", "x\n");
  RunOutcome outcome = f.run(f.config(server, 3));
  ASSERT_FALSE(outcome.Error);
  EXPECT_EQ(outcome.Result->UploadedDocs.size(), 12u);
  EXPECT_EQ(server.MaxInFlight(), 3);
  EXPECT_EQ(server.Requests().size(), 1u + 12u + 2u);  // information, uploads, compile start and poll
  // W upload connections, plus the one a compile start always gets to itself: a request that is
  // not safe to repeat never goes over a reused connection that could turn out dead.
  EXPECT_LE(server.ConnectionCount(), 5u);
  // The session cookie the server set is sent back by every later request.
  auto requests = server.Requests();
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_TRUE(requests[i].HasHeader("cookie")) << requests[i].target;
}

TEST(Delivery, HugeConcurrencyIsCappedWithoutChangingTheOutcome) {
  FakeIris server;
  RunFixture f;
  for (int i = 0; i < 300; ++i) f.dir.WriteFile("R" + std::to_string(i) + ".mac", "x\n");
  RunOutcome outcome = f.run(f.config(server, 100000));
  ASSERT_FALSE(outcome.Error) << outcome.Error->message();
  EXPECT_EQ(outcome.Result->UploadedDocs.size(), 300u);
  EXPECT_LE(server.MaxInFlight(), static_cast<int>(kMaxUploadWorkers));
}

TEST(Delivery, CtrlCDuringUploadsFinishesThoseInFlightAndCompilesNothing) {
  FakeIris server(fakes::FakeIrisOptions{.latency = std::chrono::milliseconds(100)});
  RunFixture f;
  for (int i = 0; i < 10; ++i) f.dir.WriteFile("R" + std::to_string(i) + ".mac", "x\n");
  ScopedCancel cancel;
  std::jthread user([&] {
    while (countRequests(server, "PUT") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.Request(SIGINT);
  });
  RunOutcome outcome = f.run(f.config(server, 2));
  ASSERT_FALSE(outcome.Error);
  ASSERT_TRUE(outcome.Result);
  EXPECT_EQ(outcome.Ending, RunEnding::Cancelled);

  // The two uploads in flight when Ctrl-C came finished; no other was started.
  size_t uploaded = 0, skipped = 0;
  for (const DocumentRecord& record : outcome.Result->Documents) {
    uploaded += record.Outcome == DocumentOutcome::Uploaded;
    skipped += record.Outcome == DocumentOutcome::Skipped;
  }
  EXPECT_EQ(uploaded, 2u);
  EXPECT_EQ(skipped, 8u);
  EXPECT_EQ(countRequests(server, "PUT"), 2u);
  EXPECT_EQ(countRequests(server, "POST"), 0u);
  EXPECT_TRUE(f.out.str().ends_with("   ✓ Uploaded [R0.mac]\n   ✓ Uploaded [R1.mac]\n") ||
              f.out.str().ends_with("   ✓ Uploaded [R1.mac]\n   ✓ Uploaded [R0.mac]\n"))
      << f.out.str();
  EXPECT_EQ(f.err.str(), "\n✋ Cancelled by Ctrl-C: 8 document(s) not uploaded, nothing compiled. Run again to finish "
                         "the sync.\n");
}

}  // namespace
}  // namespace docferry::pipeline
