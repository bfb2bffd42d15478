// -plan, -diff and -prune through the built program against the fake IRIS server: the exact
// output, the exit status, and above all what the server received (a plan writes nothing; a
// prune deletes only inside its scope and the namespace's own database, never past
// -prune-max, and never after a failed upload).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "fakes/server_writes.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::Reply;

// Printed once the server has answered. ChangedProject::head() builds it into the expected output,
// so another version string from the fake server breaks the exact comparisons made there.
const std::string kConnected =
    "✅ Connected to InterSystems IRIS: IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 "
    "2024 16:01:42 EDT (Namespace: USER)\n";
// First line of the usage text that follows a refused option. The tests compare standard error
// only up to the end of this line, so the list of options below it can change freely.
const std::string kUsageHead =
    "docferry v1.0.0 - Sync GitLab or Local ObjectScript files to InterSystems IRIS via Atelier API\n";

// One upload at a time fixes the order of the outcome lines and of the recorded requests, which
// the tests compare exactly.
ProcessResult runDocferry(const FakeIris& server, const std::string& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {DocferryBinary(), "-dir", dir, "-endpoint", server.url(), "-pass", "pw",
                                   "-concurrency", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProcess(args);
}

// What the run wrote on the server, with the query of each request.
std::vector<std::string> writesSince(const FakeIris& server, size_t from) {
  // `from` is a position in the server's record of requests: take it just before the run under
  // test, or the writes of an earlier run are counted too.
  return fakes::WritesSince(server, from, /*withQuery=*/true);
}

// A missing or empty report makes parse() throw, which fails the test without a check of its own
// here.
nlohmann::json readJson(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// A project deployed once, then changed: Demo.Util.cls edited, New.mac added; the server also
// holds documents the tree does not have, in and out of the prune's scope and database.
struct ChangedProject {
  // The constructor leaves five files in the tree: three equal to the server's copies, one that
  // differs and one the server lacks. It deploys once itself, so a test must note the request
  // count after construction and not count from 0.
  FakeIris server;
  TempDir dir;
  ChangedProject() {
    dir.WriteFile("inc/Macros.inc", "#define A 1\n");
    dir.WriteFile("rtn/Tool.mac", "ROUTINE Tool\n  quit\n");
    dir.WriteFile("src/Demo/App.cls", "Class Demo.App Extends %Persistent\n{\n\nProperty Name As %String;\n\n}\n");
    dir.WriteFile("src/Demo/Util.cls", "Class Demo.Util\n{\n\nClassMethod Hi()\n{\n  quit\n}\n\n}\n");
    ProcessResult first = runDocferry(server, dir.path());
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which a constructor does
    // not allow. The test therefore goes on even if this first deploy failed.
    EXPECT_EQ(first.status, 0) << first.err;
    dir.WriteFile("src/Demo/Util.cls", "Class Demo.Util\n{\n\nClassMethod Hi()\n{\n  quit 1\n}\n\n}\n");
    dir.WriteFile("rtn/New.mac", "ROUTINE New\n");
    // These go straight into the fake server, past the program. With kScope, Demo.Old.cls and
    // OldTool.mac are stale and may go; Other.Thing.cls and %Api.Atelier.cls match no pattern;
    // Demo.Mapped.cls matches Demo.*.cls but is stored in SHARED, so only its database protects
    // it.
    server.StoreDocument("USER", "Demo.Old.cls", {"Class Demo.Old", "{", "}"});
    server.StoreDocument("USER", "OldTool.mac", {"ROUTINE OldTool"});
    server.StoreDocument("USER", "Other.Thing.cls", {"Class Other.Thing", "{", "}"});
    server.StoreDocumentIn("USER", "SHARED", "Demo.Mapped.cls", {"Class Demo.Mapped", "{", "}"});
    server.StoreDocumentIn("USER", "IRISLIB", "%Api.Atelier.cls", {"Class %Api.Atelier", "{", "}"});
  }
  // The output that plan and deploy share, from the scan to the comparison. Files are listed by
  // path, not by document name, and later lists of outcomes keep that order.
  std::string head() const {
    return "📁 Scanning local directory: " + dir.path() +
           "\n🔍 Discovered 5 file(s) for upload:\n"
           "   • inc/Macros.inc  ➔  [IRIS Doc: Macros.inc]\n"
           "   • rtn/New.mac  ➔  [IRIS Doc: New.mac]\n"
           "   • rtn/Tool.mac  ➔  [IRIS Doc: Tool.mac]\n"
           "   • src/Demo/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n"
           "   • src/Demo/Util.cls  ➔  [IRIS Doc: Demo.Util.cls]\n" +
           kConnected + "\n🔎 Comparing 5 document(s) with the server's copies...\n";
  }
};

// Also matches Demo.App.cls and Demo.Util.cls, which must survive because the tree still has them:
// matching a pattern is not enough to be deleted.
const std::string kScope = "Demo.*.cls,Old*.mac";
const std::string kMappedWarning =
    "⚠️  Not deleting Demo.Mapped.cls: it is stored in database SHARED, not in the namespace's own database USER; "
    "deleting it would remove it from every namespace that maps it. Delete it on its own database if it must go, or "
    "narrow -prune.\n";

TEST(PlanEndToEnd, APlanListsWhatTheDeployThenDoesAndWritesNothing) {
  ChangedProject p;
  TempDir out;
  // Taken after the fixture's own deploy, whose uploads would otherwise look like writes of the
  // plan.
  const size_t before = p.server.RequestCount();
  ProcessResult plan = runDocferry(p.server, p.dir.path(), {"-plan", "-prune", kScope, "-report", out.path() + "/r.json"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  // The counts add up from the fixture: New.mac is new, Demo.Util.cls changed, and Macros.inc,
  // Tool.mac and Demo.App.cls are unchanged. Demo.Mapped.cls is not among the deletions; it
  // appears only in the warning on standard error.
  EXPECT_EQ(plan.out, p.head() +
                          "\n📝 A deploy would change namespace 'USER':\n"
                          "   ➕ New [New.mac]\n"
                          "   ✏️  Changed [Demo.Util.cls]\n"
                          "   🗑️  Delete [Demo.Old.cls]\n"
                          "   🗑️  Delete [OldTool.mac]\n"
                          "\n🧾 Plan: 1 new, 1 changed, 3 unchanged, 2 to delete\n");
  // The project is in no git repository, so the plan cannot tell server changes from older versions.
  EXPECT_EQ(plan.err, kMappedWarning + "ℹ️  Drift is unknown: " + p.dir.path() +
                          " is in no git repository, so a server copy that differs cannot be told from an older "
                          "version of its file.\n");
  EXPECT_EQ(writesSince(p.server, before), std::vector<std::string>{});
  // The number does not grow with the tree: all five documents are compared through a single read.
  // A request for each document would give a higher count and fail here.
  EXPECT_EQ(p.server.RequestCount() - before, 3u);  // server information, one read, one listing
  EXPECT_TRUE(p.server.StoredDocument("USER", "Demo.Old.cls"));

  nlohmann::json report = readJson(out.path() + "/r.json");
  EXPECT_EQ(report["plan"], true);
  EXPECT_EQ(report["mode"], "plan");
  EXPECT_EQ(report["source"], p.dir.path());
  EXPECT_EQ(report["exit_status"], 0);
  std::vector<std::string> outcomes;
  // The report names the tree's documents first, in listing order and with the unchanged ones
  // included, then the deletions. The index checks on both reports rely on that order.
  for (const auto& document : report["documents"])
    outcomes.push_back(document["document"].get<std::string>() + " " + document["outcome"].get<std::string>());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"Macros.inc unchanged", "New.mac new", "Tool.mac unchanged",
                                                "Demo.App.cls unchanged", "Demo.Util.cls changed",
                                                "Demo.Old.cls delete", "OldTool.mac delete"}));
  // Index 5 is Demo.Old.cls, the first entry after the five tree documents. A deletion has no
  // source file, so its "file" is null.
  EXPECT_EQ(report["documents"][5]["file"], nullptr);
  EXPECT_EQ(report["counts"]["new"], 1);
  EXPECT_EQ(report["counts"]["delete"], 2);

  // -v lists the unchanged documents too, in listing order.
  ProcessResult verbose = runDocferry(p.server, p.dir.path(), {"-plan", "-v"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  // Without -prune the stale documents are neither listed nor counted, hence 0 to delete although
  // the server still holds them.
  EXPECT_EQ(verbose.out, p.head() +
                             "\n📝 A deploy would change namespace 'USER':\n"
                             "   ⏭️  Unchanged [Macros.inc]\n"
                             "   ➕ New [New.mac]\n"
                             "   ⏭️  Unchanged [Tool.mac]\n"
                             "   ⏭️  Unchanged [Demo.App.cls]\n"
                             "   ✏️  Changed [Demo.Util.cls]\n"
                             "\n🧾 Plan: 1 new, 1 changed, 3 unchanged, 0 to delete\n");

  // The deploy does what the plan said: two uploads, two deletions (before the compile), and
  // the mapped, library and out-of-scope documents stay.
  const size_t beforeDeploy = p.server.Requests().size();
  ProcessResult deploy =
      runDocferry(p.server, p.dir.path(), {"-skip-unchanged", "-prune", kScope, "-report", out.path() + "/d.json"});
  EXPECT_EQ(deploy.status, 0) << deploy.err;
  // Exactly the mapped-document warning: the note about unknown drift belongs to the plan and is
  // not repeated by the deploy.
  EXPECT_EQ(deploy.err, kMappedWarning);
  const std::string expectedStart = p.head() +
                                    "   ⏭️  Unchanged [Macros.inc]\n"
                                    "   ⏭️  Unchanged [Tool.mac]\n"
                                    "   ⏭️  Unchanged [Demo.App.cls]\n"
                                    "\n📤 Uploading 2 document(s) to namespace 'USER'...\n"
                                    "   ✓ Uploaded [New.mac]\n"
                                    "   ✓ Uploaded [Demo.Util.cls]\n"
                                    "\n📊 2 uploaded, 3 unchanged, 0 failed\n"
                                    "\n🗑️  Deleting 2 document(s) that the tree no longer has...\n"
                                    "   🗑️  Deleted [Demo.Old.cls]\n"
                                    "   🗑️  Deleted [OldTool.mac]\n"
                                    "\n⚙️  Compiling 2 document(s) with flags 'ckb'...\n";
  // Only the beginning is compared, because what follows is the compiler's output, which this test
  // does not pin down.
  EXPECT_EQ(deploy.out.substr(0, expectedStart.size()), expectedStart);
  // The order matters: both uploads come before the deletion, so a failed upload can still stop
  // it, and the compile comes last. Both stale documents go in one DELETE request, with their
  // names in the body.
  EXPECT_EQ(writesSince(p.server, beforeDeploy),
            (std::vector<std::string>{"PUT /api/atelier/v1/USER/doc/New.mac?ignoreConflict=1",
                                      "PUT /api/atelier/v1/USER/doc/Demo.Util.cls?ignoreConflict=1",
                                      "DELETE /api/atelier/v1/USER/docs", "POST /api/atelier/v1/USER/work"}));
  // Third from the end because the compile's POST and one request for its result follow the
  // DELETE. A compile that asked for its result more often would shift this index.
  EXPECT_EQ(p.server.Requests()[p.server.Requests().size() - 3].body, R"(["Demo.Old.cls","OldTool.mac"])");
  EXPECT_FALSE(p.server.StoredDocument("USER", "Demo.Old.cls"));
  for (const char* kept : {"Demo.Mapped.cls", "%Api.Atelier.cls", "Other.Thing.cls"})
    EXPECT_TRUE(p.server.StoredDocument("USER", kept)) << kept;
  nlohmann::json deployed = readJson(out.path() + "/d.json");
  EXPECT_EQ(deployed["counts"]["deleted"], 2);
  // Index 6 is OldTool.mac: five tree documents, then Demo.Old.cls at 5. The deploy's report says
  // "deleted" where the plan's said "delete".
  EXPECT_EQ(deployed["documents"][6]["outcome"], "deleted");

  // And a plan right after finds nothing left to do.
  ProcessResult after = runDocferry(p.server, p.dir.path(), {"-plan", "-prune", kScope});
  EXPECT_EQ(after.status, 0);
  EXPECT_TRUE(after.out.ends_with("\n🔎 Comparing 5 document(s) with the server's copies...\n"
                                  "\n🧾 Plan: 0 new, 0 changed, 5 unchanged, 0 to delete\n"))
      << after.out;
}

// A namespace also holds kinds of documents no source file becomes: default settings, Studio
// exports, lookup tables, HL7 schemas, web files. However -prune's patterns match them, they are
// not the tree's: a plan does not name them and a prune deletes only the stale class.
TEST(PlanEndToEnd, APruneReachesOnlyTheKindsOfDocumentsATreeDeploys) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  dir.WriteFile("src/esd/Demo.Sett.esd", "<Settings/>\n");  // a kind the scan passes over
  const std::vector<std::string> otherKinds = {"Demo.Sett.ESD",         "Demo.Mine.xml",
                                               "Demo.Codes.LUT",        "Demo.Schema.HL7",
                                               "/csp/user/Demo.menu.js", "/csp/user/Demo.head.inc"};
  for (const std::string& name : otherKinds) server.StoreDocument("USER", name, {"<x/>"});
  server.StoreDocument("USER", "Demo.Old.cls", {"Class Demo.Old", "{", "}"});
  const std::string scope = "Demo.*,/csp/user/*";

  ProcessResult plan = runDocferry(server, dir.path(), {"-plan", "-prune", scope});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.out.ends_with("\n📝 A deploy would change namespace 'USER':\n"
                                 "   ➕ New [Demo.App.cls]\n"
                                 "   🗑️  Delete [Demo.Old.cls]\n"
                                 "\n🧾 Plan: 1 new, 0 changed, 0 unchanged, 1 to delete\n"))
      << plan.out;
  // Unlike a mapped document, the other kinds are passed over without a warning.
  EXPECT_EQ(plan.err, "");

  const size_t before = server.Requests().size();
  ProcessResult deploy = runDocferry(server, dir.path(), {"-skip-unchanged", "-prune", scope});
  EXPECT_EQ(deploy.status, 0) << deploy.err;
  EXPECT_EQ(deploy.err, "");
  EXPECT_NE(deploy.out.find("\n🗑️  Deleting 1 document(s) that the tree no longer has...\n"
                            "   🗑️  Deleted [Demo.Old.cls]\n\n⚙️  Compiling 1 document(s)"),
            std::string::npos)
      << deploy.out;
  std::vector<std::string> deleted;
  const std::vector<fakes::RecordedRequest> requests = server.Requests();
  // Starts at `before`, so only the deploy's requests are searched. Whole bodies are collected: a
  // second DELETE or one more name in the batch would fail the comparison.
  for (size_t i = before; i < requests.size(); ++i)
    if (requests[i].method == "DELETE") deleted.push_back(requests[i].body);
  EXPECT_EQ(deleted, std::vector<std::string>{R"(["Demo.Old.cls"])"});
  for (const std::string& name : otherKinds) EXPECT_TRUE(server.StoredDocument("USER", name)) << name;
}

// All cases share one server that does answer, so the request count of 0 after the loop shows that
// the refusal came from the options and not from a failed connection.
TEST(PlanEndToEnd, OptionsThatCannotWorkAreRefusedBeforeAnyRequest) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages quote the whole value but name the one pattern at fault, as with
  // "Demo.*.cls,?*?". That pattern has no literal character, so it is refused like a bare "*". An
  // empty entry between two commas refuses the whole list, and 0 is still a valid -prune-max.
  const std::vector<Case> cases = {
      {{"-plan", "-dry-run"},
       "-plan and -dry-run cannot be used together: -plan reads the server to show what a deploy would change, "
       "-dry-run contacts no server. Drop one of them."},
      {{"-diff"}, "-diff shows what the comparison with the server's copies finds: use it with -plan or with "
                  "-skip-unchanged."},
      {{"-prune", "*"}, "invalid value \"*\" for flag -prune: the pattern \"*\" matches any document; name the "
                        "packages or routines this tree owns, for example -prune 'Demo.*.cls,Demo*.mac'"},
      {{"-prune", "Demo.*.cls,?*?"}, "invalid value \"Demo.*.cls,?*?\" for flag -prune: the pattern \"?*?\" matches "
                                     "any document; name the packages or routines this tree owns, for example -prune "
                                     "'Demo.*.cls,Demo*.mac'"},
      {{"-prune", "%*.cls"}, "invalid value \"%*.cls\" for flag -prune: the pattern \"%*.cls\" reaches every "
                             "system document (names starting with %); a tree that owns a % package names it, for "
                             "example -prune '%IPM.*'"},
      {{"-prune", ""}, "invalid value \"\" for flag -prune: name the documents this tree owns as a comma-separated "
                       "list, for example -prune 'Demo.*.cls,Demo*.mac'"},
      {{"-prune", "A.mac,,B.mac"}, "invalid value \"A.mac,,B.mac\" for flag -prune: name the documents this tree "
                                   "owns as a comma-separated list, for example -prune 'Demo.*.cls,Demo*.mac'"},
      {{"-prune", "A.mac", "-prune-max", "-1"}, "invalid value \"-1\" for flag -prune-max: use 0 or more"},
  };
  for (const Case& c : cases) {
    ProcessResult result = runDocferry(server, dir.path(), c.args);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_EQ(result.out, "");
    // Compares the message, its newline and the usage line. If standard error is shorter, substr
    // returns what there is and the comparison fails as it should.
    EXPECT_EQ(result.err.substr(0, c.message.size() + 1 + kUsageHead.size()), c.message + "\n" + kUsageHead);
  }
  EXPECT_EQ(server.RequestCount(), 0u);

  // A dry run cannot know the server's documents: it says so and previews as before.
  ProcessResult dry = RunProcess({DocferryBinary(), "-dir", dir.path(), "-dry-run", "-prune", "A*.mac"});
  ProcessResult plainDry = RunProcess({DocferryBinary(), "-dir", dir.path(), "-dry-run"});
  EXPECT_EQ(dry.status, 0);
  // Standard output must equal that of a dry run without -prune: the option adds a warning on
  // standard error and nothing else.
  EXPECT_EQ(dry.out, plainDry.out);
  EXPECT_EQ(dry.err, "⚠️  -dry-run reads nothing from the server, so it cannot tell what -prune would delete: -plan "
                     "shows that.\n");

  // A plan that cannot be made fails: here no server listens.
  ProcessResult unreachable =
      RunProcess({DocferryBinary(), "-dir", dir.path(), "-endpoint", "http://127.0.0.1:9/api/atelier", "-plan"});
  // Status 1 stands for a run that could not be carried out, against 2 for the refused options
  // above.
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(unreachable.err.starts_with("\n💥 Error executing pipeline: failed to connect to Atelier REST API at "))
      << unreachable.err;
}

// Lines of a routine. With `repeats`, some lines recur ("", "  quit") as in real code, so
// that several shortest diffs exist; without, every line is unique and so is the shortest diff.
std::vector<std::string> generatedRoutine(std::mt19937& random, int id, int length, bool repeats) {
  // The result has length + 2 lines: this header, the generated ones and a fixed last line.
  // edited() leaves the first and the last alone.
  std::vector<std::string> lines = {"ROUTINE R" + std::to_string(id)};
  for (int i = 0; i < length; ++i) {
    // The line number i makes each of these lines unique. Both random draws happen whether or not
    // `repeats` is set, so the flag changes the text but not how far the generator advances.
    std::string unique = " set x" + std::to_string(i) + " = " + std::to_string(random() % 1000);
    switch (random() % 6) {
      case 0: lines.push_back(repeats ? "" : unique + " ; a"); break;
      case 1: lines.push_back(repeats ? "  quit" : unique + " ; b"); break;
      default: lines.push_back(unique); break;
    }
  }
  lines.push_back("  quit ; end");  // the last line is never empty nor edited
  return lines;
}

// Takes the lines by value, so the caller keeps the original as the server's copy.
std::vector<std::string> edited(std::mt19937& random, std::vector<std::string> lines) {
  const int edits = 1 + static_cast<int>(random() % 6);
  for (int e = 0; e < edits; ++e) {
    // Picks an index from 1 to size - 2, which spares the first and last line. The routines start
    // with at least 22 lines and at most five are gone before the sixth edit, so the divisor stays
    // at 15 or more and is never 0.
    size_t at = 1 + random() % (lines.size() - 2);
    std::string fresh = " do new" + std::to_string(e) + "x" + std::to_string(random() % 100);
    switch (random() % 3) {
      case 0: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
      case 1: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), fresh); break;
      default: lines[at] = fresh; break;
    }
  }
  return lines;
}

// Ends every line with a newline, the last one too, so diff has no reason to add its note about a
// missing newline at the end of the file.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Counts the lines that start with `mark`, without the file headers. For "--- a\n+++ b\n@@ -1 +1
// @@\n-x\n+y\n" both marks give 1: "--- a" has no newline before it and is never found, "+++ b" is
// found but equals the header prefix and adds 0.
size_t countLines(const std::string& diff, char mark) {
  size_t n = 0;
  for (size_t at = 0; (at = diff.find(std::string("\n") + mark, at)) != std::string::npos; ++at)
    n += diff.compare(at + 1, 4, std::string(1, mark) + mark + mark + ' ') != 0;
  return n;
}

TEST(PlanEndToEnd, DiffsReadAsDiffUOnTheSameTexts) {
  FakeIris server;
  TempDir dir, work;
  // A fixed seed gives the same routines in each run. The standard defines the sequence of
  // mt19937, and the helpers reduce it with % and not with a library distribution, whose results
  // may differ between platforms.
  std::mt19937 random(20261216);
  struct Pair {
    std::string name, before, after, gnu;  // gnu: what diff -u prints for the pair
  };
  std::vector<Pair> pairs;
  for (int id = 10; id < 50; ++id) {
    const bool repeats = id >= 30;  // R30 on: several shortest diffs may exist
    std::vector<std::string> before = generatedRoutine(random, id, 20 + static_cast<int>(random() % 60), repeats);
    std::vector<std::string> after = edited(random, before);
    // The two texts for diff and patch are kept in `work`, outside the scanned tree. The same
    // lines go to the server and under rtn/, so the program and diff -u compare equal content.
    Pair pair{"R" + std::to_string(id) + ".mac", work.WriteFile("a/R" + std::to_string(id), joined(before)),
              work.WriteFile("b/R" + std::to_string(id), joined(after)), ""};
    server.StoreDocument("USER", pair.name, before);
    dir.WriteFile("rtn/" + pair.name, joined(after));
    pairs.push_back(pair);
  }
  // A document the server does not have shows as all added; one that is equal shows nothing.
  dir.WriteFile("rtn/S1.mac", "ROUTINE S1\n quit\n");
  dir.WriteFile("rtn/S2.mac", "ROUTINE S2\n");
  server.StoreDocument("USER", "S2.mac", {"ROUTINE S2"});
  // Comes last because the pairs must follow the listing order, R10 to R49 and then S1. /dev/null
  // as the old text makes diff -u show every line as added. S2.mac gets no pair, since equal texts
  // have no diff.
  pairs.push_back(Pair{"S1.mac", "/dev/null", dir.path() + "/rtn/S1.mac", ""});
  std::string wanted;
  for (Pair& pair : pairs) {
    // The labels replace the paths and timestamps that diff would print in its headers; without
    // them no output could match the program's text.
    ProcessResult diff = RunProcess({"/usr/bin/diff", "-u", "--label", "server/" + pair.name, "--label",
                                     "local/rtn/" + pair.name, pair.before, pair.after});
    // diff exits with 1 when the texts differ, 0 when they are equal and 2 on trouble. This also
    // catches edits that cancel out, such as a line inserted and then erased again.
    ASSERT_EQ(diff.status, 1) << diff.err;
    pair.gnu = diff.out;
  }

  ProcessResult plan = runDocferry(server, dir.path(), {"-plan", "-diff"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  const std::string from = "with the server's copies...\n";
  // The diffs stand between the comparison line and the plan's summary, and `shown` keeps just
  // that part for the checks below and for the deploy.
  size_t start = plan.out.find(from) + from.size();
  size_t end = plan.out.find("\n📝 A deploy would change");
  ASSERT_NE(end, std::string::npos) << plan.out;
  const std::string shown = plan.out.substr(start, end - start);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);  // never coloured on a pipe

  // One diff per document, in listing order.
  std::vector<std::string> diffs;
  for (size_t at = 0; at < shown.size();) {
    // Searches from at + 1 to step over the header that the current diff starts with. The split is
    // sound because no generated line could show up in a diff as "--- server/".
    size_t next = shown.find("--- server/", at + 1);
    diffs.push_back(shown.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next == std::string::npos ? shown.size() : next;
  }
  // 41 on both sides: R10 to R49 and S1. A diff printed for the equal S2.mac would make it 42.
  ASSERT_EQ(diffs.size(), pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    const Pair& pair = pairs[k];
    SCOPED_TRACE(pair.name);
    // Comparing the names as text works because all ids have two digits: "R29.mac" sorts before
    // "R30", while "R30.mac" sorts after it, being longer.
    if (pair.name < "R30" || pair.name == "S1.mac") {
      EXPECT_EQ(diffs[k], pair.gnu);  // one shortest diff: the very same text
      continue;
    }
    // Several shortest diffs: as short as diff -u's, and patch turns the server's text into the local one.
    EXPECT_EQ(countLines(diffs[k], '-'), countLines(pair.gnu, '-'));
    EXPECT_EQ(countLines(diffs[k], '+'), countLines(pair.gnu, '+'));
    std::string patchFile = work.WriteFile("patch/" + pair.name, diffs[k]);
    // With -o the result goes to a separate file and pair.before stays as it was. Each round
    // overwrites the same output file.
    ProcessResult patched = RunProcess({"/usr/bin/patch", "-s", "-o", work.path() + "/patched", pair.before, patchFile});
    ASSERT_EQ(patched.status, 0) << patched.out << patched.err;
    std::ifstream result(work.path() + "/patched"), local(pair.after);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(result), {}), std::string(std::istreambuf_iterator<char>(local), {}));
  }

  // A deploy with -skip-unchanged shows the same diffs before its uploads.
  ProcessResult deploy = runDocferry(server, dir.path(), {"-skip-unchanged", "-diff", "-compile=false"});
  EXPECT_EQ(deploy.status, 0) << deploy.err;
  // 41 uploads are the 40 edited routines and the new S1.mac. The search text contains all of
  // `shown`, so the deploy must print the diffs exactly as the plan did, after the unchanged
  // documents and before the first upload.
  EXPECT_NE(deploy.out.find("   ⏭️  Unchanged [S2.mac]\n" + shown + "\n📤 Uploading 41 document(s)"), std::string::npos)
      << deploy.out;
}

TEST(PlanEndToEnd, DiffsAreColouredOnATerminal) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n set x = 2\n");
  server.StoreDocument("USER", "A.mac", {"ROUTINE A", " set x = 1"});
  ProcessOptions options;
  // TERM is set here so that the outcome does not depend on the environment the tests are started
  // from.
  options.envChanges = {{"TERM", "xterm"}};
  options.terminal = Terminal::BothStreams;
  ProcessResult shown = RunProcess({DocferryBinary(), "-dir", dir.path(), "-endpoint", server.url(), "-plan", "-diff"},
                                   options);
  EXPECT_EQ(shown.status, 0);
  // With both streams on the terminal, the output is read from `err`. Hunk headers are cyan (36),
  // removed lines red (31) and added lines green (32); file headers and context lines carry no
  // codes. Each colour is reset before the newline, so it cannot run into the next line.
  EXPECT_NE(shown.err.find("--- server/A.mac\n+++ local/A.mac\n\x1b[36m@@ -1,2 +1,2 @@\x1b[0m\n ROUTINE A\n"
                           "\x1b[31m- set x = 1\x1b[0m\n\x1b[32m+ set x = 2\x1b[0m\n"),
            std::string::npos)
      << shown.err;
}

// Two documents on the server that the tree no longer has, and one it still has.
struct PruneFixture {
  // Nothing is deployed during construction, so tests can count writes from 0. Keep.mac is equal
  // on both sides but is still uploaded by run(), which does not pass -skip-unchanged.
  FakeIris server;
  TempDir dir;
  PruneFixture() {
    dir.WriteFile("Keep.mac", "ROUTINE Keep\n");
    server.StoreDocument("USER", "Keep.mac", {"ROUTINE Keep"});
    server.StoreDocument("USER", "Gone1.mac", {"ROUTINE Gone1"});
    server.StoreDocument("USER", "Gone2.mac", {"ROUTINE Gone2"});
  }
  ProcessResult run(std::vector<std::string> extra) {
    // Leaving out the compile keeps its request out of the recorded writes, and lets the tests
    // expect the deletion lines at the very end of the output.
    std::vector<std::string> args = {"-prune", "Keep.mac,Gone*.mac", "-compile=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runDocferry(server, dir.path(), args);
  }
};

// Builds the server's answer to a batch deletion, one status for each document. An empty status
// means that the document was deleted; any other text is the server's error for it.
std::string deleteItems(const std::string& first, const std::string& second) {
  return FakeIris::Envelope(nlohmann::json::array({{{"name", "Gone1.mac"}, {"db", "USER"}, {"status", first}},
                                                   {{"name", "Gone2.mac"}, {"db", "USER"}, {"status", second}}}));
}

TEST(PlanEndToEnd, APruneStopsOrFailsSafely) {
  {
    SCOPED_TRACE("more than -prune-max: nothing changes at all");
    PruneFixture f;
    // Two stale documents against a limit of 1. The limit is checked before the uploads, so not
    // even Keep.mac is sent, and the run ends with status 1 rather than as a deploy with some
    // failures.
    ProcessResult result = f.run({"-prune-max", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "❌ -prune would delete 2 document(s), more than -prune-max 1:\n   • Gone1.mac\n   • Gone2.mac\n"
                          "\n💥 Error executing pipeline: -prune would delete 2 document(s), more than -prune-max 1; "
                          "nothing was changed on the server. Check -dir and -prune, or raise -prune-max if they are "
                          "all meant to go\n");
    EXPECT_EQ(writesSince(f.server, 0), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a failed upload: nothing is deleted");
    PruneFixture f;
    f.dir.WriteFile("More.mac", "ROUTINE More\n");
    // Keep.mac is refused, yet More.mac must still be uploaded: a failed upload does not stop the
    // others, only the deletions that would have followed.
    f.server.SetUploadReply("Keep.mac", Reply{.status = 423, .body = FakeIris::Envelope(nlohmann::json::object())});
    ProcessResult result = f.run({});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("⚠️  Nothing deleted: 1 upload(s) failed, and -prune deletes only after every upload "
                              "succeeded. Fix the failed uploads and run again.\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(writesSince(f.server, 0), (std::vector<std::string>{"PUT /api/atelier/v1/USER/doc/Keep.mac?ignoreConflict=1",
                                                                  "PUT /api/atelier/v1/USER/doc/More.mac?ignoreConflict=1"}));
  }
  {
    SCOPED_TRACE("a locked document fails, the other goes");
    PruneFixture f;
    // The lock makes the server report an error for this one document inside an otherwise
    // successful answer, so the program has to judge each item and not just the HTTP status.
    f.server.LockDocument("USER", "Gone2.mac");
    ProcessResult result = f.run({});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.ends_with("\n🗑️  Deleting 2 document(s) that the tree no longer has...\n"
                                     "   🗑️  Deleted [Gone1.mac]\n"
                                     "   ❌ Delete failed [Gone2.mac]: ERROR #5803: Failed to acquire exclusive lock on "
                                     "instance of 'Gone2.mac'\n"))
        << result.out;
    EXPECT_EQ(result.err, "\n⚠️  Completed with 1 deletion error(s).\n");
    EXPECT_FALSE(f.server.StoredDocument("USER", "Gone1.mac"));
    EXPECT_TRUE(f.server.StoredDocument("USER", "Gone2.mac"));
  }
  {
    SCOPED_TRACE("a document already gone counts as deleted");
    PruneFixture f;
    // Gone1.mac gets an error that says it does not exist. As that is the state the prune wants,
    // it is reported as deleted and the status stays 0.
    f.server.QueueDeleteReplies({Reply{.body = deleteItems("ERROR #16005: Document 'Gone1.mac' does NOT exist", "")}});
    ProcessResult result = f.run({});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with("   🗑️  Deleted [Gone1.mac]\n   🗑️  Deleted [Gone2.mac]\n")) << result.out;
  }
  {
    SCOPED_TRACE("a locked batch (423) fails every deletion in it");
    PruneFixture f;
    // Here the whole request fails and the body is plain text with no item for each document, so
    // the same HTTP error has to be reported for every name in the batch.
    f.server.QueueDeleteReplies({Reply{.status = 423, .body = "locked", .contentType = "text/plain"}});
    ProcessResult result = f.run({"-q"});
    EXPECT_EQ(result.status, 2);
    // An exact match on purpose: -q drops the headings and the upload lines, but failed deletions
    // still have to show.
    EXPECT_EQ(result.out, "   ❌ Delete failed [Gone1.mac]: Atelier API error (HTTP 423): locked\n"
                          "   ❌ Delete failed [Gone2.mac]: Atelier API error (HTTP 423): locked\n");
  }
  {
    SCOPED_TRACE("no database known for the run's documents: nothing is deleted, and why");
    PruneFixture f;
    // This upload answer has no "db" entry, so the run does not learn which database is the
    // namespace's own. It then cannot tell own documents from mapped ones and keeps them all, with
    // a warning and status 0, since no step failed.
    f.server.SetUploadReply("Keep.mac", Reply{.body = FakeIris::Envelope({{"name", "Keep.mac"}, {"status", ""}})});
    ProcessResult result = f.run({});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("⚠️  2 document(s) match -prune and are not in the tree, but none is deleted"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(writesSince(f.server, 0), std::vector<std::string>{"PUT /api/atelier/v1/USER/doc/Keep.mac?ignoreConflict=1"});
  }
}

TEST(PlanEndToEnd, GitLabProjectsPruneTheSameWay) {
  fakes::FakeGitLab gitlab;
  gitlab.AddProject("42", "grp/app");
  gitlab.AddFile("grp/app", "main", "src/Keep.mac", "ROUTINE Keep\n");
  FakeIris iris;
  iris.StoreDocument("USER", "Gone.mac", {"ROUTINE Gone"});
  // Calls RunProcess directly because runDocferry() always passes -dir, while the tree here comes
  // from the GitLab project.
  ProcessResult result = RunProcess({DocferryBinary(), "-gitlab-project", "grp/app", "-gitlab-url", gitlab.url(),
                                     "-endpoint", iris.url(), "-prune", "Keep.mac,Gone.mac", "-compile=false"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("   ✓ Uploaded [Keep.mac]\n"
                                   "\n🗑️  Deleting 1 document(s) that the tree no longer has...\n"
                                   "   🗑️  Deleted [Gone.mac]\n"))
      << result.out;
  EXPECT_FALSE(iris.StoredDocument("USER", "Gone.mac"));
}

}  // namespace
}  // namespace docferry::testing
