// The drift check's bounds through the built program: a version in the history far larger than
// any server copy (a generated file committed by mistake) is never read, and a signal during a
// long walk through the history ends the run at once, as a cancelled one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "fakes/fake_iris.h"
#include "history/git_fixture.h"
#include "scanner/lines.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using history::GitFixture;
using namespace std::chrono_literals;

const std::string kConnected =
    "✅ Connected to InterSystems IRIS: IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 "
    "2024 16:01:42 EDT (Namespace: USER)\n";

std::vector<std::string> planArgs(const FakeIris& server, const std::string& dir) {
  return {DocferryBinary(), "-dir", dir, "-endpoint", server.url(), "-pass", "pw", "-concurrency", "1",
          "-plan", "-drift", "warn"};
}

// What a -plan run over a small tree needs of address space (about 90 MB), with room to spare;
// reading a version of kLargeVersionBytes whole (libgit2's copy and the text made from it) goes
// far past it.
constexpr size_t kPlanAddressSpaceMb = 160;
constexpr size_t kLargeVersionBytes = size_t{64} << 20;

// A class version of kLargeVersionBytes: comment lines in a class's braces.
std::string largeVersion() {
  const std::string line = "/// a line of a generated file that was committed by mistake\n";
  std::string text = "Class Demo.App\n{\n\n";
  text.reserve(kLargeVersionBytes + line.size());
  while (text.size() + line.size() < kLargeVersionBytes) text += line;
  return text + "}\n";
}

TEST(DriftBoundsEndToEnd, AVersionFarLargerThanTheServersCopyIsNeverRead) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  // The one large version at two paths: a class is named by its text, so it is passed over
  // before it is named; a routine without a header is named by its path, so it is passed over
  // before it is compared.
  GitFixture git;
  git.Write("src/App.cls", "Class Demo.App\n{\n\nParameter V = 1;\n\n}\n");
  git.Write("src/Tool.mac", "  quit 1\n");
  git.CommitAll("first");
  const std::string large = largeVersion();
  git.Write("src/App.cls", large);
  git.Write("src/Tool.mac", large);
  git.CommitAll("a generated file");
  git.Write("src/App.cls", "Class Demo.App\n{\n\nParameter V = 2;\n\n}\n");
  git.Write("src/Tool.mac", "  quit 2\n");
  git.CommitAll("last");
  FakeIris server;  // copies holding lines no commit had
  server.StoreDocument("USER", "Demo.App.cls", {"Class Demo.App", "{", "", "Parameter V = 3;", "", "}"});
  server.StoreDocument("USER", "Tool.mac", {"  quit 3"});

  ProcessResult plan = RunProcess(UnderAddressSpaceLimit(kPlanAddressSpaceMb, planArgs(server, git.path())));
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err, "");
  EXPECT_EQ(plan.out, "📁 Scanning local directory: " + git.path() +
                          "\n🔍 Discovered 2 file(s) for upload:\n"
                          "   • src/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n"
                          "   • src/Tool.mac  ➔  [IRIS Doc: Tool.mac]\n" +
                          kConnected +
                          "\n🔎 Comparing 2 document(s) with the server's copies...\n"
                          "\n📝 A deploy would change namespace 'USER':\n"
                          "   ⚠️  Drifted [Demo.App.cls]: the server's copy matches no commit of the repository\n"
                          "   ⚠️  Drifted [Tool.mac]: the server's copy matches no commit of the repository\n"
                          "\n🧾 Plan: 0 new, 0 changed, 0 unchanged, 0 to delete, 2 drifted\n");
}

// A history of many commits made at once with the drift benchmark's generator, and the server's
// copy of the one document it says differs.
struct LongHistory {
  TempDir out;
  std::string docName;
  std::vector<std::string> serverCopy;
  explicit LongHistory(int commits) {
    ProcessResult made = RunProcess({"/usr/bin/python3", DOCFERRY_SOURCE_DIR "/bench/drift_gen.py", out.path(),
                                     std::to_string(commits), "20", "1", "0"});
    EXPECT_EQ(made.status, 0) << made.err;
    std::ifstream listing(out.path() + "/server.tsv");
    std::getline(listing, docName, '\t');
    serverCopy = scanner::ToLines(ReadWholeFile(out.path() + "/server/" + docName));
  }
  std::string repo() const { return out.path() + "/repo"; }
};

TEST(DriftBoundsEndToEnd, ASignalStopsTheWalkThroughTheHistory) {
  // Long enough that the walk takes seconds: the signal comes while it is under way.
  LongHistory history(60000);
  ASSERT_FALSE(history.serverCopy.empty());
  for (auto [signal, status] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
    SCOPED_TRACE(status);
    FakeIris server;
    server.StoreDocument("USER", history.docName, history.serverCopy);
    // The server's copies are read first (POST .../docs); the walk starts once they are judged.
    std::optional<std::chrono::steady_clock::time_point> read;
    auto walking = [&] {
      if (!read) {
        for (const fakes::RecordedRequest& request : server.Requests())
          if (request.method == "POST" && request.path.ends_with("/docs")) read = std::chrono::steady_clock::now();
      }
      return read && std::chrono::steady_clock::now() - *read > 300ms;
    };
    std::chrono::steady_clock::time_point signalled;
    ProcessResult run = RunProcessSignalledWhen(planArgs(server, history.repo()), walking, signal, &signalled);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_EQ(run.status, status) << run.err;
    // No plan: the run ends where the walk began.
    EXPECT_TRUE(run.out.ends_with("\n🔎 Comparing 20 document(s) with the server's copies...\n")) << run.out;
  }
}

}  // namespace
}  // namespace docferry::testing
