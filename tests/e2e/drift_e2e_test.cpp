// Drift through the built program: a server copy that differs from the local file is held
// against the repository's history (a real git repository made here with git, or the fake
// GitLab serving one). A copy some commit held is merely behind and is updated; a copy no
// commit held was changed on the server: -plan shows it, -drift warn names it and overwrites
// it, -drift stop changes nothing at all. Outputs, exit statuses and the server's writes are
// compared exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "fakes/server_writes.h"
#include "history/git_fixture.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeGitLab;
using fakes::FakeIris;
using history::GitFixture;

const std::string kConnected =
    "✅ Connected to InterSystems IRIS: IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 "
    "2024 16:01:42 EDT (Namespace: USER)\n";
const std::string kDriftedLine = "   ⚠️  Drifted [Demo.App.cls]: the server's copy matches no commit of the repository\n";

const std::string kOld = "Class Demo.App Extends %Persistent\n{\n\nProperty Name As %String;\n\n}\n";
const std::string kNew =
    "Class Demo.App Extends %Persistent\n{\n\nProperty Name As %String;\n\nProperty Age As %Integer;\n\n}\n";
const std::vector<std::string> kOldLines = {"Class Demo.App Extends %Persistent", "{", "", "Property Name As %String;",
                                            "", "}"};
// The newest version with a line no commit had: a fix made on the server.
const std::vector<std::string> kHotFixLines = {
    "Class Demo.App Extends %Persistent", "{", "", "Property Name As %String;", "", "Property Age As %Integer;", "",
    "Parameter FIXED = 1;", "", "}"};

ProcessResult runFolder(const FakeIris& server, const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {DocferryBinary(), "-dir", dir, "-endpoint", server.url(), "-pass", "pw",
                                   "-concurrency", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProcess(args);
}

// What the run wrote on the server.
std::vector<std::string> writesSince(const FakeIris& server, size_t from) {
  return fakes::WritesSince(server, from);
}

std::string folderHead(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& listed) {
  std::string head = "📁 Scanning local directory: " + dir + "\n🔍 Discovered " + std::to_string(listed.size()) +
                     " file(s) for upload:\n";
  for (const auto& [path, doc] : listed) head += "   • " + path + "  ➔  [IRIS Doc: " + doc + "]\n";
  return head + kConnected + "\n🔎 Comparing " + std::to_string(listed.size()) +
         " document(s) with the server's copies...\n";
}

std::string planOf(const std::string& line, const std::string& counts) {
  return "\n📝 A deploy would change namespace 'USER':\n" + line + "\n🧾 Plan: " + counts + "\n";
}

// One history and one server copy of Demo.App.cls; the local file is what the last commit holds.
struct DriftCase {
  std::string name;
  std::function<void(const GitFixture&)> history;  // writes and commits the file's versions
  std::string path;                                // where the file is at the last commit
  std::vector<std::string> serverCopy;
  std::vector<std::string> extra;                  // more options (an encoding)
  bool drifted;
};

// main holds the newest version of the file; only branch topic holds the older one.
void olderVersionOnATopicBranch(const GitFixture& git) {
  git.Write("src/App.cls", kNew);
  git.CommitAll("first");
  git.Git({"checkout", "-q", "-b", "topic"});
  git.Write("src/App.cls", kOld);
  git.CommitAll("on a branch");
  git.Git({"checkout", "-q", "main"});
}

std::vector<DriftCase> driftCases() {
  auto twoVersions = [](std::string first, std::string second) {
    return [first, second](const GitFixture& git) {
      git.Write("src/App.cls", first);
      git.CommitAll("first");
      git.Write("src/App.cls", second);
      git.CommitAll("second");
    };
  };
  std::vector<std::string> withStorage = kOldLines;
  withStorage.insert(withStorage.end() - 1,
                     {"Storage Default", "{", "<Type>%Storage.Persistent</Type>", "}", ""});
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  return {
      {"an older commit's version", twoVersions(kOld, kNew), "src/App.cls", kOldLines, {}, false},
      {"an older version with the Storage member a compile adds", twoVersions(kOld, kNew), "src/App.cls",
       withStorage, {}, false},
      {"an older version with an empty line at the end", twoVersions(kOld, kNew), "src/App.cls",
       [] { auto lines = kOldLines; lines.push_back(""); return lines; }(), {}, false},
      {"a version held before the file was moved",
       [](const GitFixture& git) {
         git.Write("old/place/App.cls", kOld);
         git.CommitAll("first");
         git.Git({"rm", "-q", "old/place/App.cls"});
         git.Write("src/App.cls", kOld);
         git.CommitAll("moved");
         git.Write("src/App.cls", kNew);
         git.CommitAll("changed");
       },
       "src/App.cls", kOldLines, {}, false},
      {"a version held on another branch only", olderVersionOnATopicBranch, "src/App.cls", kOldLines, {}, false},
      {"an older version of a file with CRLF line ends", twoVersions(crlf(kOld), crlf(kNew)), "src/App.cls",
       kOldLines, {}, false},
      {"an older version of a Latin-1 file",
       twoVersions("Class Demo.App\n{\n\n/// caf\xE9\nProperty A;\n\n}\n", "Class Demo.App\n{\n\n/// caf\xE9\n}\n"),
       "src/App.cls", {"Class Demo.App", "{", "", "/// café", "Property A;", "", "}"}, {"-encoding", "latin1"},
       false},
      {"a line no commit had", twoVersions(kOld, kNew), "src/App.cls", kHotFixLines, {}, true},
      {"a line no commit had, in a Latin-1 file",
       twoVersions("Class Demo.App\n{\n\n/// caf\xE9\nProperty A;\n\n}\n", "Class Demo.App\n{\n\n/// caf\xE9\n}\n"),
       "src/App.cls", {"Class Demo.App", "{", "", "/// café!", "}"}, {"-encoding", "latin1"}, true},
  };
}

TEST(DriftEndToEnd, APlanFlagsOnlyCopiesNoCommitHeld) {
  for (const DriftCase& c : driftCases()) {
    SCOPED_TRACE(c.name);
    GitFixture git;
    c.history(git);
    FakeIris server;
    server.StoreDocument("USER", "Demo.App.cls", c.serverCopy);
    const size_t before = server.RequestCount();
    std::vector<std::string> args = {"-plan", "-drift", "warn"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessResult plan = runFolder(server, git.path(), args);
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(plan.err, "");
    const std::string line = c.drifted ? kDriftedLine : "   ✏️  Changed [Demo.App.cls]\n";
    const std::string counts = c.drifted ? "0 new, 0 changed, 0 unchanged, 0 to delete, 1 drifted"
                                         : "0 new, 1 changed, 0 unchanged, 0 to delete, 0 drifted";
    EXPECT_EQ(plan.out, folderHead(git.path(), {{c.path, "Demo.App.cls"}}) + planOf(line, counts));
    EXPECT_EQ(writesSince(server, before), std::vector<std::string>{});
  }
}

// A repository of three documents: one unchanged, one behind, one drifted.
struct MixedProject {
  GitFixture git;
  FakeIris server;
  MixedProject() {
    git.Write("src/App.cls", kOld);
    git.Write("src/Tool.mac", "ROUTINE Tool\n  quit\n");
    git.Write("src/Util.cls", "Class Demo.Util\n{\n}\n");
    git.CommitAll("first");
    git.Write("src/App.cls", kNew);
    git.Write("src/Util.cls", "Class Demo.Util\n{\n\nParameter V = 2;\n\n}\n");
    git.CommitAll("second");
    server.StoreDocument("USER", "Demo.App.cls", kHotFixLines);
    server.StoreDocument("USER", "Tool.mac", {"ROUTINE Tool", "  quit"});
    server.StoreDocument("USER", "Demo.Util.cls", {"Class Demo.Util", "{", "}"});
  }
  std::string head() const {
    return folderHead(git.path(), {{"src/App.cls", "Demo.App.cls"}, {"src/Tool.mac", "Tool.mac"},
                                   {"src/Util.cls", "Demo.Util.cls"}});
  }
};

TEST(DriftEndToEnd, StopChangesNothingAndExitsOne) {
  MixedProject p;
  TempDir out;
  const size_t before = p.server.RequestCount();
  ProcessResult run = runFolder(p.server, p.git.path(),
                                {"-skip-unchanged", "-drift", "stop", "-prune", "Demo.*.cls", "-report",
                                 out.path() + "/r.json", "-junit", out.path() + "/j.xml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, p.head() + "   ⏭️  Unchanged [Tool.mac]\n");
  EXPECT_EQ(run.err,
            "❌ 1 document(s) drifted: their server copies match no commit of the repository, and -drift stop changes "
            "nothing on the server:\n"
            "   • Demo.App.cls\n"
            "   See what the server holds with -plan -diff; take the server's version into the repository with -pull; "
            "or overwrite it with -drift warn.\n"
            "\n💥 Error executing pipeline: 1 document(s) drifted on the server; -drift stop changed nothing (no upload, no delete, no "
            "compile)\n");
  EXPECT_EQ(writesSince(p.server, before), std::vector<std::string>{});
  EXPECT_EQ(p.server.StoredDocument("USER", "Demo.App.cls"), kHotFixLines);

  std::ifstream reportFile(out.path() + "/r.json");
  nlohmann::json report = nlohmann::json::parse(reportFile);
  EXPECT_EQ(report["documents"][0]["outcome"], "drifted");
  EXPECT_EQ(report["documents"][0]["drifted"], true);
  EXPECT_EQ(report["documents"][0]["error"], "the server's copy matches no commit of the repository");
  EXPECT_EQ(report["documents"][1]["outcome"], "unchanged");
  EXPECT_EQ(report["documents"][2]["outcome"], "skipped");
  EXPECT_EQ(report["counts"]["drifted"], 1);
  EXPECT_EQ(report["exit_status"], 1);
  std::string junit = ReadWholeFile(out.path() + "/j.xml");
  EXPECT_NE(junit.find("<failure message=\"the server's copy matches no commit of the repository\" type=\"drift\">"),
            std::string::npos)
      << junit;
}

TEST(DriftEndToEnd, WarnNamesTheDriftedCopyAndOverwritesIt) {
  MixedProject p;
  TempDir out;
  const size_t before = p.server.RequestCount();
  ProcessResult run = runFolder(p.server, p.git.path(),
                                {"-skip-unchanged", "-compile=false", "-report", out.path() + "/r.json", "-junit",
                                 out.path() + "/j.xml"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "⚠️  Drifted [Demo.App.cls]: the server's copy matches no commit of the repository; this deploy "
            "overwrites it.\n");
  EXPECT_EQ(run.out, p.head() + "   ⏭️  Unchanged [Tool.mac]\n" +
                         "\n📤 Uploading 2 document(s) to namespace 'USER'...\n"
                         "   ✓ Uploaded [Demo.App.cls]\n"
                         "   ✓ Uploaded [Demo.Util.cls]\n"
                         "\n📊 2 uploaded, 1 unchanged, 0 failed\n");
  EXPECT_EQ(writesSince(p.server, before),
            (std::vector<std::string>{"PUT /api/atelier/v1/USER/doc/Demo.App.cls",
                                      "PUT /api/atelier/v1/USER/doc/Demo.Util.cls"}));
  std::ifstream reportFile(out.path() + "/r.json");
  nlohmann::json report = nlohmann::json::parse(reportFile);
  EXPECT_EQ(report["documents"][0]["outcome"], "uploaded");
  EXPECT_EQ(report["documents"][0]["drifted"], true);
  EXPECT_FALSE(report["documents"][2].contains("drifted"));
  EXPECT_EQ(report["counts"]["drifted"], 1);
  std::string junit = ReadWholeFile(out.path() + "/j.xml");
  EXPECT_NE(junit.find("<system-err>drifted: the server's copy matched no commit of the repository, and this deploy "
                       "overwrote it</system-err>"),
            std::string::npos)
      << junit;
  EXPECT_EQ(junit.find("<failure"), std::string::npos) << junit;
}

TEST(DriftEndToEnd, DriftAloneReadsTheCopiesAndStillUploadsEverything) {
  MixedProject p;
  const size_t before = p.server.RequestCount();
  ProcessResult run = runFolder(p.server, p.git.path(), {"-drift", "warn", "-compile=false"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "⚠️  Drifted [Demo.App.cls]: the server's copy matches no commit of the repository; this deploy "
            "overwrites it.\n");
  EXPECT_EQ(run.out, p.head() +
                         "\n📤 Uploading 3 document(s) to namespace 'USER'...\n"
                         "   ✓ Uploaded [Demo.App.cls]\n"
                         "   ✓ Uploaded [Tool.mac]\n"
                         "   ✓ Uploaded [Demo.Util.cls]\n");
  EXPECT_EQ(writesSince(p.server, before).size(), 3u);
}

TEST(DriftEndToEnd, PlanWithDiffShowsWhatTheServerHolds) {
  MixedProject p;
  ProcessResult plan = runFolder(p.server, p.git.path(), {"-plan", "-diff"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("--- server/Demo.App.cls\n+++ local/src/App.cls\n"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("\n-Parameter FIXED = 1;\n"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find(kDriftedLine + "   ✏️  Changed [Demo.Util.cls]\n"), std::string::npos) << plan.out;
  // Without -drift, the count of drifted documents appears because one drifted.
  EXPECT_TRUE(plan.out.ends_with("\n🧾 Plan: 0 new, 1 changed, 1 unchanged, 0 to delete, 1 drifted\n")) << plan.out;
}

TEST(DriftEndToEnd, OutsideARepositoryDriftIsUnknown) {
  TempDir dir;
  dir.WriteFile("src/App.cls", kNew);
  FakeIris server;
  server.StoreDocument("USER", "Demo.App.cls", kHotFixLines);
  const std::string head = folderHead(dir.path(), {{"src/App.cls", "Demo.App.cls"}});

  // Without -drift a plan says once that it cannot tell, and counts no drift.
  const std::string unknown = "ℹ️  Drift is unknown: " + dir.path() +
                              " is in no git repository, so a server copy that differs cannot be told from an older "
                              "version of its file.\n";
  ProcessResult quiet = runFolder(server, dir.path(), {"-plan"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, unknown);
  EXPECT_EQ(quiet.out, head + planOf("   ✏️  Changed [Demo.App.cls]\n", "0 new, 1 changed, 0 unchanged, 0 to delete"));

  ProcessResult plan = runFolder(server, dir.path(), {"-plan", "-drift", "warn"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err, unknown);
  EXPECT_EQ(plan.out,
            head + planOf("   ✏️  Changed [Demo.App.cls]\n", "0 new, 1 changed, 0 unchanged, 0 to delete, 0 drifted"));

  const size_t before = server.RequestCount();
  ProcessResult stop = runFolder(server, dir.path(), {"-drift", "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, head);
  EXPECT_EQ(stop.err, "\n💥 Error executing pipeline: -drift stop needs the repository's history, and " + dir.path() +
                          " is in no git repository; nothing was changed on the server. Run from a clone of the "
                          "repository, or use -drift warn\n");
  EXPECT_EQ(writesSince(server, before), std::vector<std::string>{});
}

// What a work tree deployed is remembered in its own git folder, whatever the work tree's kind: a
// deploy of an uncommitted edit followed by another edit is no drift for a plan or -drift stop,
// and the record never shows among the tree's files. It is per server: the same copy on a server
// this tree never deployed to is drift, as is any copy once the record is unreadable.
TEST(DriftEndToEnd, AWorkTreesOwnDeploysAreNotDrift) {
  struct Layout {
    std::string name;
    // Makes the work tree from the repository; gives the work tree and its git folder.
    std::function<std::pair<std::string, std::string>(const GitFixture&, const TempDir&)> make;
  };
  const std::vector<Layout> layouts = {
      {"the repository's own work tree",
       [](const GitFixture& git, const TempDir&) { return std::pair(git.path(), git.path() + "/.git"); }},
      {"a linked work tree",
       [](const GitFixture& git, const TempDir& elsewhere) {
         git.Git({"worktree", "add", "-q", "--detach", elsewhere.path() + "/linked"});
         return std::pair(elsewhere.path() + "/linked", git.path() + "/.git/worktrees/linked");
       }},
      {"a work tree whose .git is a file",
       [](const GitFixture& git, const TempDir& elsewhere) {
         git.Git({"init", "-q", "--separate-git-dir", elsewhere.path() + "/store"});
         return std::pair(git.path(), elsewhere.path() + "/store");
       }},
  };
  const std::vector<std::string> kNewLines = {"Class Demo.App Extends %Persistent", "{", "", "Property Name As %String;",
                                              "", "Property Age As %Integer;", "", "}"};
  const std::string kNewest = "Class Demo.App Extends %Persistent\n{\n\nProperty Nick As %String;\n\n}\n";
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    GitFixture git;
    TempDir elsewhere;
    git.Write("src/App.cls", kOld);
    git.CommitAll("first");
    const auto [tree, gitFolder] = layout.make(git, elsewhere);
    const std::string head = folderHead(tree, {{"src/App.cls", "Demo.App.cls"}});
    FakeIris server, other;
    other.StoreDocument("USER", "Demo.App.cls", kNewLines);

    std::ofstream(tree + "/src/App.cls", std::ios::binary) << kNew;  // an edit, deployed uncommitted
    ProcessResult deploy = runFolder(server, tree, {"-compile=false"});
    ASSERT_EQ(deploy.status, 0) << deploy.err;
    std::ofstream(tree + "/src/App.cls", std::ios::binary) << kNewest;  // and edited again
    ProcessResult plan = runFolder(server, tree, {"-plan", "-drift", "stop"});
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(plan.err, "");
    EXPECT_EQ(plan.out, head + planOf("   ✏️  Changed [Demo.App.cls]\n",
                                      "0 new, 1 changed, 0 unchanged, 0 to delete, 0 drifted"));
    EXPECT_TRUE(std::filesystem::is_regular_file(gitFolder + "/docferry/deployed.json"));
    EXPECT_EQ(git.Git({"-C", tree, "status", "--porcelain", "--ignored"}), " M src/App.cls\n");

    // Another server holding the same copy was not deployed to from here.
    ProcessResult elsewherePlan = runFolder(other, tree, {"-plan"});
    EXPECT_EQ(elsewherePlan.status, 0) << elsewherePlan.err;
    EXPECT_EQ(elsewherePlan.out,
              head + planOf(kDriftedLine, "0 new, 0 changed, 0 unchanged, 0 to delete, 1 drifted"));

    const size_t before = server.RequestCount();
    ProcessResult stop = runFolder(server, tree, {"-drift", "stop", "-compile=false"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(writesSince(server, before), std::vector<std::string>{"PUT /api/atelier/v1/USER/doc/Demo.App.cls"});
  }

  // A record that cannot be read remembers nothing, says so under -v, and is written anew.
  GitFixture git;
  git.Write("src/App.cls", kOld);
  git.CommitAll("first");
  FakeIris server;
  git.Write("src/App.cls", kNew);
  ASSERT_EQ(runFolder(server, git.path(), {"-compile=false"}).status, 0);
  git.Write("src/App.cls", kNewest);
  const std::string record = git.path() + "/.git/docferry/deployed.json";
  std::ofstream(record, std::ios::binary) << "{\"version\":1,\"targets\":[";
  ProcessResult plan = runFolder(server, git.path(), {"-plan", "-v"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err, "⏭️  Skipped .git: hidden folder, passed over with everything in it\n"
                      "ℹ️  No deploys of this work tree are remembered: " + record +
                          " is not valid JSON; the next deploy writes it anew.\n");
  EXPECT_NE(plan.out.find(kDriftedLine), std::string::npos) << plan.out;
  ASSERT_EQ(runFolder(server, git.path(), {"-compile=false"}).status, 0);
  EXPECT_NO_THROW((void)nlohmann::json::parse(ReadWholeFile(record)));
}

// A clone of one branch never fetched the others, so a copy only they hold looks drifted: the
// plan and the deploy say once which refs the history covers, and how to fetch the rest.
TEST(DriftEndToEnd, ACloneOfOneBranchSaysWhichRefsItsHistoryCovers) {
  GitFixture origin;
  olderVersionOnATopicBranch(origin);
  TempDir clones;
  const std::string single = clones.path() + "/single", full = clones.path() + "/full";
  origin.Git({"clone", "-q", "--single-branch", "--branch", "main", origin.path(), single});
  origin.Git({"clone", "-q", origin.path(), full});
  FakeIris server;
  server.StoreDocument("USER", "Demo.App.cls", kOldLines);
  const std::string covers = "The history covers only main, origin/main: remote origin fetches only some of its "
                             "branches (as a single-branch clone does), so a server copy that one of the others "
                             "holds may look drifted";
  const std::string fetch = "git remote set-branches origin '*' && git fetch origin";

  ProcessResult plan = runFolder(server, single, {"-plan", "-drift", "warn"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err, "⚠️  " + covers + ". Fetch every branch (" + fetch + ") to be sure.\n");
  EXPECT_EQ(plan.out, folderHead(single, {{"src/App.cls", "Demo.App.cls"}}) +
                          planOf(kDriftedLine, "0 new, 0 changed, 0 unchanged, 0 to delete, 1 drifted"));

  const size_t before = server.RequestCount();
  ProcessResult stop = runFolder(server, single, {"-drift", "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err,
            "❌ 1 document(s) drifted: their server copies match no commit of the repository, and -drift stop changes "
            "nothing on the server:\n"
            "   • Demo.App.cls\n"
            "   " + covers + " (" + fetch + ").\n"
            "   See what the server holds with -plan -diff; take the server's version into the repository with -pull; "
            "or overwrite it with -drift warn.\n"
            "\n💥 Error executing pipeline: 1 document(s) drifted on the server; -drift stop changed nothing (no "
            "upload, no delete, no compile)\n");
  EXPECT_EQ(writesSince(server, before), std::vector<std::string>{});

  // A clone of every branch, and the single one once it fetched them, find the copy behind.
  origin.Git({"-C", single, "remote", "set-branches", "origin", "*"});
  origin.Git({"-C", single, "fetch", "-q", "origin"});
  for (const std::string& tree : {full, single}) {
    ProcessResult behind = runFolder(server, tree, {"-plan", "-drift", "warn"});
    EXPECT_EQ(behind.status, 0) << behind.err;
    EXPECT_EQ(behind.err, "");
    EXPECT_EQ(behind.out, folderHead(tree, {{"src/App.cls", "Demo.App.cls"}}) +
                              planOf("   ✏️  Changed [Demo.App.cls]\n",
                                     "0 new, 1 changed, 0 unchanged, 0 to delete, 0 drifted"));
  }
}

TEST(DriftEndToEnd, ABadValueIsAnOptionError) {
  ProcessResult run = RunProcess({DocferryBinary(), "-dir", ".", "-drift", "maybe"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("invalid value \"maybe\" for flag -drift: use warn or stop\n")) << run.err;
  EXPECT_EQ(run.out, "");
}

// The plan lists what the deploy then does: every PUT and DELETE the server sees is a line of
// the plan, and every line of the plan is one of them.
TEST(DriftEndToEnd, TheDeployDoesExactlyWhatThePlanListed) {
  MixedProject p;
  p.git.Write("src/New.mac", "ROUTINE New\n");
  p.git.CommitAll("third");
  p.server.StoreDocument("USER", "Demo.Gone.cls", {"Class Demo.Gone", "{", "}"});
  p.server.StoreDocument("USER", "Other.Kept.cls", {"Class Other.Kept", "{", "}"});
  TempDir out;
  ProcessResult plan = runFolder(p.server, p.git.path(),
                                 {"-plan", "-prune", "Demo.*.cls", "-report", out.path() + "/plan.json"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  std::ifstream planFile(out.path() + "/plan.json");
  nlohmann::json planned = nlohmann::json::parse(planFile);
  std::set<std::string> expected;
  for (const auto& document : planned["documents"]) {
    const std::string outcome = document["outcome"];
    const std::string name = document["document"];
    if (outcome == "new" || outcome == "changed" || outcome == "drifted") expected.insert("PUT " + name);
    if (outcome == "delete") expected.insert("DELETE " + name);
  }
  EXPECT_EQ(expected, (std::set<std::string>{"PUT Demo.App.cls", "PUT Demo.Util.cls", "PUT New.mac",
                                             "DELETE Demo.Gone.cls"}));

  const size_t before = p.server.RequestCount();
  ProcessResult deploy = runFolder(p.server, p.git.path(), {"-skip-unchanged", "-prune", "Demo.*.cls",
                                                            "-compile=false"});
  ASSERT_EQ(deploy.status, 0) << deploy.err;
  std::set<std::string> seen;
  std::vector<fakes::RecordedRequest> requests = p.server.Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    const fakes::RecordedRequest& r = requests[i];
    if (r.method == "GET" || (r.method == "POST" && r.path.ends_with("/docs"))) continue;
    if (r.method == "PUT") {
      seen.insert("PUT " + r.path.substr(r.path.rfind('/') + 1));
    } else if (r.method == "DELETE" && r.path.ends_with("/docs")) {
      for (const auto& name : nlohmann::json::parse(r.body)) seen.insert("DELETE " + name.get<std::string>());
    } else {
      seen.insert(r.method + " " + r.path);  // anything else a plan never lists
    }
  }
  EXPECT_EQ(seen, expected);
}

// GitLab mode: the project's history is the fake GitLab's, made from a real repository: its
// files at the last commit, and every blob any commit held.
void serveRepository(FakeGitLab& gitlab, const GitFixture& git) {
  gitlab.AddProject("7", "grp/app");
  gitlab.AddFolder("grp/app", git.path());
  std::string objects = git.Git({"rev-list", "--objects", "--all"});
  size_t start = 0;
  while (start < objects.size()) {
    size_t end = objects.find('\n', start);
    std::string id = objects.substr(start, objects.find(' ', start) < end ? objects.find(' ', start) - start
                                                                           : end - start);
    start = end + 1;
    if (git.Git({"cat-file", "-t", id}) != "blob\n") continue;
    gitlab.AddHistoricalContent("grp/app", git.Git({"cat-file", "blob", id}));
  }
}

TEST(DriftEndToEnd, GitLabProjectsAreAskedByBlobFileByFileAndFromTheArchive) {
  MixedProject p;
  FakeGitLab gitlab;
  serveRepository(gitlab, p.git);
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "file by file");
    auto run = [&](bool plan) {
      std::vector<std::string> args = {DocferryBinary(), "-gitlab-project", "grp/app", "-gitlab-url", gitlab.url(),
                                       "-gitlab-token", "tok", "-endpoint", p.server.url(), "-pass", "pw",
                                       "-concurrency", "1", "-drift", "stop"};
      if (archive) args.push_back("-gitlab-archive");
      if (plan) args.push_back("-plan");
      return RunProcess(args);
    };
    ProcessResult plan = run(true);
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_TRUE(plan.out.ends_with(
        "\n📝 A deploy would change namespace 'USER':\n" + kDriftedLine +
        "   ✏️  Changed [Demo.Util.cls]\n\n🧾 Plan: 0 new, 1 changed, 1 unchanged, 0 to delete, 1 drifted\n"))
        << plan.out;

    const size_t before = p.server.RequestCount();
    ProcessResult stop = run(false);
    EXPECT_EQ(stop.status, 1) << stop.out;
    EXPECT_NE(stop.err.find("   • Demo.App.cls\n"), std::string::npos) << stop.err;
    EXPECT_EQ(writesSince(p.server, before), std::vector<std::string>{});
  }
}

// A binary web file's server copy is held against the history as bytes: an older committed
// version is merely behind, bytes no commit held are drift.
TEST(DriftEndToEnd, BinaryWebFilesAreComparedWithTheHistoryAsBytes) {
  GitFixture git;
  const std::string v1("\x89PNG\x00\x01\xff one", 11), v2("\x89PNG\x00\x02\xfe two", 11);
  git.Write("web/old.png", v1);
  git.Write("web/new.png", v1);
  git.CommitAll("first");
  git.Write("web/old.png", v2);
  git.Write("web/new.png", v2);
  git.CommitAll("second");
  FakeIris server;
  server.StoreBinaryDocument("USER", "/csp/user/old.png", v1);                              // behind
  server.StoreBinaryDocument("USER", "/csp/user/new.png", std::string("\x89PNG\x00hot", 9));  // changed there
  ProcessResult run = runFolder(server, git.path(), {"-web-app", "/csp/user=web", "-skip-unchanged", "-drift", "stop"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find("❌ 1 document(s) drifted: their server copies match no commit of the repository, and "
                         "-drift stop changes nothing on the server:\n   • /csp/user/new.png\n"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(server.StoredBytes("USER", "/csp/user/old.png"), v1);  // -drift stop changes nothing
}

}  // namespace
}  // namespace docferry::testing
