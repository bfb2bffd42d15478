// What a run leaves out of the tree, told through the built program: files of kinds docferry
// does not deploy are counted by extension in the terminal summary, the JSON report and -plan
// (while standard output and standard error stay as they are), and an -exclude glob that left
// out no file is named on standard error, for a folder and for both GitLab sources alike.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeGitLab;
using fakes::FakeIris;

// Drops every status picture ("\r", text, erase to end of line) and the elapsed time of the
// summary line.
std::string screenText(const std::string& stream) {
  std::string text;
  for (size_t pos = 0; pos < stream.size();) {
    if (stream[pos] == '\r') {
      const size_t end = stream.find("\x1b[K", pos);
      if (end == std::string::npos) return text + stream.substr(pos);
      pos = end + 3;
      continue;
    }
    text += stream[pos++];
  }
  const size_t summary = text.find("📊");
  if (summary == std::string::npos) return text;
  const size_t mark = text.rfind(" · ", text.find('\n', summary));
  return text.replace(mark + 4, text.find('\n', mark) - mark - 4, "<time>");
}

// One class among files of the kinds a namespace holds but docferry does not deploy, files
// that are never sources (hidden ones), and a test class the run excludes.
struct MixedTree {
  TempDir dir;
  MixedTree() {
    dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
    dir.WriteFile("csp/index.csp", "<html></html>\n");
    dir.WriteFile("csp/app.js", "let a = 1;\n");
    dir.WriteFile("src/lut/Codes.LUT", "<lookupTable/>\n");
    dir.WriteFile("src/esd/Demo.Sett.esd", "<defaults/>\n");
    dir.WriteFile("src/hl7/Schema.hl7", "<Category/>\n");
    dir.WriteFile("src/Demo.Mine.xml", "<Export/>\n");
    dir.WriteFile("LICENSE", "MIT\n");
    dir.WriteFile(".gitignore", "build/\n");           // hidden: never a source, not counted
    dir.WriteFile(".github/ci.yml", "on: push\n");     // in a hidden folder: not counted
    dir.WriteFile("test/Demo/AppTest.cls", "Class Demo.AppTest\n{\n}\n");  // excluded: the user's choice
  }
  ProcessResult run(const FakeIris& iris, std::vector<std::string> extra, Terminal terminal = Terminal::None) const {
    std::vector<std::string> args = {DocferryBinary(), "-dir", dir.path(), "-endpoint", iris.url(),
                                     "-exclude", "test/**", "-compile=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(args, ProcessOptions{.envChanges = {{"TERM", "xterm"}}, .terminal = terminal});
  }
};

const std::string kPassedOverWords = "1 .csp, 1 .esd, 1 .hl7, 1 .js, 1 .lut, 1 .xml and 1 without extension";

TEST(LeftOutFilesEndToEnd, PassedOverFilesAreCountedByExtensionWhereTheRunSumsUp) {
  MixedTree tree;
  FakeIris iris;
  const std::string head = "📁 Scanning local directory: " + tree.dir.path() +
                           "\n🔍 Discovered 1 file(s) for upload:\n"
                           "   • src/Demo/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Terminal terminal;
    std::string out;                 // standard output; on a terminal run, that of the pipe run
    std::optional<std::string> err;  // standard error without the status line, when it is checked
  };
  const std::vector<Case> cases = {
      {"a deploy on pipes: standard output and standard error as they always were",
       {},
       Terminal::None,
       head + "✅ Connected to InterSystems IRIS: IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) "
              "Thu Apr 25 2024 16:01:42 EDT (Namespace: USER)\n\n📤 Uploading 1 document(s) to namespace 'USER'...\n"
              "   ✓ Uploaded [Demo.App.cls]\n",
       ""},
      {"the closing summary on a terminal counts them",
       {},
       Terminal::StandardError,
       "",
       "📊 Summary: 1 uploaded, 0 unchanged, 0 failed · not compiled · <time>\n"
       "⏭️  Passed over 7 file(s) of kinds docferry does not deploy: " + kPassedOverWords + " (-v names each)\n"},
      {"a plan says them in one line",
       {"-plan"},
       Terminal::None,
       head + "✅ Connected to InterSystems IRIS: IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) "
              "Thu Apr 25 2024 16:01:42 EDT (Namespace: USER)\n\n🔎 Comparing 1 document(s) with the server's "
              "copies...\n⏭️  A deploy passes over 7 file(s) of other kinds: " + kPassedOverWords +
              "; -web-app deploys web files, -v names each\n\n📝 A deploy would change namespace 'USER':\n"
              "   ➕ New [Demo.App.cls]\n\n🧾 Plan: 1 new, 0 changed, 0 unchanged, 0 to delete\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIris server;
    ProcessResult result = tree.run(server, c.args, c.terminal);
    EXPECT_EQ(result.status, 0) << result.err;
    if (c.terminal == Terminal::None) {
      EXPECT_EQ(result.out, c.out);
    }
    if (c.err) {
      EXPECT_EQ(screenText(result.err), *c.err);
    }
  }

  // The report holds the counts by extension; the excluded and hidden files are not among them.
  TempDir out;
  const std::string path = out.path() + "/report.json";
  ProcessResult reported = tree.run(iris, {"-report", path});
  EXPECT_EQ(reported.status, 0) << reported.err;
  std::ifstream in(path);
  const nlohmann::json report = nlohmann::json::parse(in);
  EXPECT_EQ(report["passed_over"], nlohmann::json::parse(R"({"": 1, ".csp": 1, ".esd": 1, ".hl7": 1, ".js": 1,
                                                              ".lut": 1, ".xml": 1})"));

  // A tree of sources only has nothing to tell: no field, no line.
  TempDir plain;
  plain.WriteFile("A.mac", "ROUTINE A\n");
  ProcessResult clean = RunProcess({DocferryBinary(), "-dir", plain.path(), "-endpoint", iris.url(), "-report", path});
  EXPECT_EQ(clean.status, 0) << clean.err;
  std::ifstream again(path);
  EXPECT_FALSE(nlohmann::json::parse(again).contains("passed_over"));
}

// Each source names the -exclude globs that left out nothing, and counts what it passed over.
TEST(LeftOutFilesEndToEnd, AnExcludeThatLeavesOutNoFileIsNamed) {
  // The classes live under cls/, and the first glob was written from IPM/, one folder down.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"cls/IPM/Main.cls", "Class IPM.Main\n{\n}\n"},
      {"cls/IPM/Test/One.cls", "Class IPM.Test.One\n{\n}\n"},
      {"cls/IPM/Test/Two.cls", "Class IPM.Test.Two\n{\n}\n"},
      {"rtn/Tool.mac", "ROUTINE Tool\n"},
      {"web/index.csp", "<html/>\n"},
      {".settings/x.json", "{}\n"},  // hidden: not counted
  };
  TempDir dir;
  FakeGitLab gitlab;
  gitlab.AddProject("7", "grp/app");
  for (const auto& [path, text] : files) {
    dir.WriteFile(path, text);
    gitlab.AddFile("grp/app", "main", "src/" + path, text);
  }
  const std::vector<std::string> excludes = {"-exclude", "IPM/Test/**,nothing/*.cls", "-exclude", "rtn/**"};
  auto told = [](const std::string& root) {
    return "⚠️  -exclude 'IPM/Test/**' left out no file: paths are matched from " + root +
           "; '**/IPM/Test/**' would leave out 2 file(s).\n"
           "⚠️  -exclude 'nothing/*.cls' left out no file: paths are matched from " + root +
           "; check its folders and extension (* and ? stay within a folder name, ** spans folders).\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> source;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a folder", {"-dir", dir.path()}, told("the folder " + dir.path())},
      {"a GitLab tree",
       {"-gitlab-project", "grp/app", "-gitlab-url", gitlab.url(), "-gitlab-path", "src"},
       told("-gitlab-path src")},
      {"a GitLab archive",
       {"-gitlab-project", "grp/app", "-gitlab-url", gitlab.url(), "-gitlab-path", "src", "-gitlab-archive"},
       told("-gitlab-path src")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> args = {DocferryBinary(), "-dry-run", "-report", out.path() + "/r.json"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    args.insert(args.end(), excludes.begin(), excludes.end());
    ProcessResult result = RunProcess(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_NE(result.out.find("Discovered 3 file(s)"), std::string::npos) << result.out;
    EXPECT_EQ(nlohmann::json::parse(ReadWholeFile(out.path() + "/r.json"))["passed_over"],
              nlohmann::json::parse(R"({".csp": 1})"));
  }

  // Globs that each leave out a file say nothing.
  ProcessResult quiet = RunProcess({DocferryBinary(), "-dry-run", "-dir", dir.path(), "-exclude", "cls/IPM/Test/**,rtn/*"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace docferry::testing
