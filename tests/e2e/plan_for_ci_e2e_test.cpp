// -plan as a CI job uses it, through the built program against the fake IRIS server: with
// -detailed-exitcode the exit status tells whether a deploy would change anything (0 nothing,
// 2 something, 1 an error), and -q keeps one line per change, and the diffs with -diff.
#include <gtest/gtest.h>

#include <optional>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;

const std::string kUsageHead =
    "docferry v1.0.0 - Sync GitLab or Local ObjectScript files to InterSystems IRIS via Atelier API\n";

// Two routines; the server holds A.mac as the folder has it, and B.mac as given.
struct Project {
  FakeIris server;
  TempDir dir;
  explicit Project(std::optional<std::vector<std::string>> serverB) {
    dir.WriteFile("A.mac", "ROUTINE A\n quit\n");
    dir.WriteFile("B.mac", "ROUTINE B\n quit 1\n");
    server.StoreDocument("USER", "A.mac", {"ROUTINE A", " quit"});
    if (serverB) server.StoreDocument("USER", "B.mac", *serverB);
  }
  ProcessResult run(std::vector<std::string> extra, const std::string& endpoint = "") const {
    std::vector<std::string> args = {DocferryBinary(), "-dir", dir.path(), "-endpoint",
                                     endpoint.empty() ? server.url() : endpoint, "-concurrency", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(args);
  }
};

TEST(PlanForCiEndToEnd, DetailedExitCodeTellsWhetherADeployWouldChangeAnything) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> serverB;  // none: the server lacks B.mac
    bool reachable;
    std::vector<std::string> args;
    int status;
    std::optional<std::string> out;  // with -q, the whole of standard output, when it is checked
  };
  const std::vector<Case> cases = {
      {"nothing would change", std::vector<std::string>{"ROUTINE B", " quit 1"}, true,
       {"-plan", "-detailed-exitcode", "-q"}, 0, "\n🧾 Plan: 0 new, 0 changed, 2 unchanged, 0 to delete\n"},
      {"a changed document", std::vector<std::string>{"ROUTINE B", " quit 2"}, true,
       {"-plan", "-detailed-exitcode", "-q"}, 2,
       "\n📝 A deploy would change namespace 'USER':\n   ✏️  Changed [B.mac]\n"
       "\n🧾 Plan: 0 new, 1 changed, 1 unchanged, 0 to delete\n"},
      {"a new document", std::nullopt, true, {"-plan", "-detailed-exitcode", "-q"}, 2,
       "\n📝 A deploy would change namespace 'USER':\n   ➕ New [B.mac]\n"
       "\n🧾 Plan: 1 new, 0 changed, 1 unchanged, 0 to delete\n"},
      {"the diff with -q -diff", std::vector<std::string>{"ROUTINE B", " quit 2"}, true,
       {"-plan", "-detailed-exitcode", "-q", "-diff"}, 2,
       "--- server/B.mac\n+++ local/B.mac\n@@ -1,2 +1,2 @@\n ROUTINE B\n- quit 2\n+ quit 1\n"
       "\n📝 A deploy would change namespace 'USER':\n   ✏️  Changed [B.mac]\n"
       "\n🧾 Plan: 0 new, 1 changed, 1 unchanged, 0 to delete\n"},
      {"a change without -detailed-exitcode exits 0, as always", std::vector<std::string>{"ROUTINE B", " quit 2"}, true,
       {"-plan", "-q"}, 0,
       "\n📝 A deploy would change namespace 'USER':\n   ✏️  Changed [B.mac]\n"
       "\n🧾 Plan: 0 new, 1 changed, 1 unchanged, 0 to delete\n"},
      {"a server that cannot be reached", std::nullopt, false, {"-plan", "-detailed-exitcode", "-q"}, 1, ""},
      {"a pull that would write a file", std::vector<std::string>{"ROUTINE B", " quit 2"}, true,
       {"-plan", "-pull", "B.mac", "-detailed-exitcode", "-q"}, 2, std::nullopt},
      {"a pull that would write nothing", std::vector<std::string>{"ROUTINE B", " quit 1"}, true,
       {"-plan", "-pull", "B.mac", "-detailed-exitcode", "-q"}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p(c.serverB);
    ProcessResult result = p.run(c.args, c.reachable ? "" : "http://127.0.0.1:1/api/atelier");
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    if (c.out) {
      EXPECT_EQ(result.out, *c.out);
    }
  }
}

// A pull's plan under -q names each file it would write, and keeps the diffs -diff asks for.
TEST(PlanForCiEndToEnd, APullPlanWithQNamesEachChangeAndKeepsTheDiffs) {
  Project p(std::vector<std::string>{"ROUTINE B", " quit 2"});
  const std::string changes = "\n📝 A pull would change folder " + p.dir.path() +
                              ":\n   ✏️  Changed [B.mac] → B.mac\n"
                              "\n🧾 Pull plan: 0 new, 1 changed, 1 unchanged, 0 left alone\n";
  ProcessResult quiet = p.run({"-plan", "-pull", "*.mac", "-q"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, changes);
  ProcessResult withDiff = p.run({"-plan", "-pull", "*.mac", "-q", "-diff"});
  EXPECT_EQ(withDiff.status, 0) << withDiff.err;
  EXPECT_EQ(withDiff.out, "--- local/B.mac\n+++ server/B.mac\n@@ -1,2 +1,2 @@\n ROUTINE B\n- quit 1\n+ quit 2\n" + changes);
}

TEST(PlanForCiEndToEnd, DetailedExitCodeWithoutPlanIsAnOptionError) {
  Project p(std::nullopt);
  const size_t before = p.server.RequestCount();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-detailed-exitcode"}, std::vector<std::string>{"-detailed-exitcode", "-dry-run"}}) {
    ProcessResult result = p.run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("-detailed-exitcode makes the exit status of -plan tell whether a deploy would "
                                       "change anything: use it with -plan.\n" +
                                       kUsageHead))
        << result.err;
  }
  EXPECT_EQ(p.server.RequestCount(), before);
  // The listing has a line for it; the others are as they were.
  ProcessResult help = RunProcess({DocferryBinary(), "-h"});
  EXPECT_NE(help.err.find("  -detailed-exitcode\n    \tWith -plan: exit 0 when nothing would change, 2 when something "
                          "would, 1 on an error\n"),
            std::string::npos)
      << help.err;
}

}  // namespace
}  // namespace docferry::testing
