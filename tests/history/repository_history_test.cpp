// The history reader against real git repositories made with git: a server copy some reachable
// commit held is behind, one no such commit held has drifted, whatever moves, line ends,
// encodings and server additions lie between them.
#include "history/repository_history.h"

#include <gtest/gtest.h>

#include <functional>

#include "history/drift_check.h"
#include "history/git_fixture.h"
#include "scanner/lines.h"

namespace docferry::history {
namespace {

std::string classText(const std::string& body, const std::string& eol = "\n") {
  std::string text;
  for (const std::string& line :
       std::vector<std::string>{"Class Demo.App", "{", "", "Method Run()", "{", "  " + body, "}", "", "}"})
    text += line + eol;
  return text;
}
const std::string kV1 = classText("write 1");
const std::string kV2 = classText("write 2");

std::vector<std::string> withStorage(std::vector<std::string> lines) {
  lines.insert(lines.end() - 1, {"Storage Default", "{", "<Type>%Storage.Persistent</Type>", "}", ""});
  return lines;
}

struct Case {
  std::string name;
  std::function<void(const GitFixture&)> makeHistory;  // leaves the local file in the work tree
  std::string scanned;    // the folder scanned, inside the repository
  std::string localPath;  // relative to it
  std::vector<std::string> serverLines;
  DriftVerdict expected;
  scanner::SourceEncoding encoding = scanner::SourceEncoding::Utf8;
};

void twoVersions(const GitFixture& git, const std::string& path, const std::string& v1, const std::string& v2) {
  git.Write(path, v1);
  git.CommitAll("first");
  git.Write(path, v2);
  git.CommitAll("second");
}

// A commit on a side branch holding `bytes` at `path`; main checked out again afterwards.
void sideCommit(const GitFixture& git, const std::string& branch, const std::string& path, const std::string& bytes) {
  git.Git({"checkout", "-q", "-b", branch});
  git.Write(path, bytes);
  git.CommitAll("side");
  git.Git({"checkout", "-q", "main"});
}

const std::string kRoutine1 = "ROUTINE Tool\n  write \"caf\xE9\"\n  quit\n";
const std::string kRoutine2 = "ROUTINE Tool\n  write \"caf\xE9!\"\n  quit\n";

std::vector<Case> cases() {
  auto lines = [](const std::string& text) { return scanner::ToLines(text); };
  return {
      {"server behind an older commit", [](auto& git) { twoVersions(git, "src/Demo/App.cls", kV1, kV2); }, "",
       "src/Demo/App.cls", lines(kV1), DriftVerdict::Behind},
      {"a line no commit had", [](auto& git) { twoVersions(git, "src/Demo/App.cls", kV1, kV2); }, "",
       "src/Demo/App.cls", lines(classText("write 99")), DriftVerdict::Drifted},
      {"server equal to the local file's text with its own empty lines",
       [](auto& git) { twoVersions(git, "src/Demo/App.cls", kV1, kV2); }, "", "src/Demo/App.cls",
       [&] { auto l = lines(kV1); l.insert(l.end(), {"", ""}); return l; }(), DriftVerdict::Behind},
      {"class moved and renamed",
       [](auto& git) {
         git.Write("src/Old/Place.cls", kV1);
         git.CommitAll("first");
         git.Git({"mv", "src/Old/Place.cls", "src/New.cls"});
         git.Write("src/New.cls", kV2);
         git.CommitAll("moved");
       },
       "", "src/New.cls", lines(kV1), DriftVerdict::Behind},
      {"routine moved to another folder",
       [](auto& git) {
         git.Write("a/Tool.mac", "ROUTINE Tool\n  quit 1\n");
         git.CommitAll("first");
         git.Git({"mv", "a", "b"});
         git.Write("b/Tool.mac", "ROUTINE Tool\n  quit 2\n");
         git.CommitAll("moved");
       },
       "", "b/Tool.mac", {"ROUTINE Tool", "  quit 1"}, DriftVerdict::Behind},
      {"text only another document ever held",
       [](auto& git) {
         // No header: a routine's header would name its document, whatever the file is called.
         git.Write("Other.mac", "  quit 1\n");
         git.Write("Tool.mac", "  quit 2\n");
         git.CommitAll("both");
       },
       "", "Tool.mac", {"  quit 1"}, DriftVerdict::Drifted},
      {"Storage member the server added", [](auto& git) { twoVersions(git, "src/Demo/App.cls", kV1, kV2); }, "",
       "src/Demo/App.cls", withStorage(lines(kV1)), DriftVerdict::Behind},
      {"Storage member and a changed line", [](auto& git) { twoVersions(git, "src/Demo/App.cls", kV1, kV2); }, "",
       "src/Demo/App.cls", withStorage(lines(classText("write 99"))), DriftVerdict::Drifted},
      {"CRLF line ends throughout",
       [](auto& git) { twoVersions(git, "src/Demo/App.cls", classText("write 1", "\r\n"), classText("write 2", "\r\n")); },
       "", "src/Demo/App.cls", lines(kV1), DriftVerdict::Behind},
      {"line ends changed since the older commit",
       [](auto& git) { twoVersions(git, "src/Demo/App.cls", kV1, classText("write 2", "\r\n")); }, "",
       "src/Demo/App.cls", lines(kV1), DriftVerdict::Behind},
      {"Latin-1 file behind", [](auto& git) { twoVersions(git, "Tool.mac", kRoutine1, kRoutine2); }, "", "Tool.mac",
       {"ROUTINE Tool", "  write \"caf\xC3\xA9\"", "  quit"}, DriftVerdict::Behind, scanner::SourceEncoding::Latin1},
      {"Latin-1 file changed on the server", [](auto& git) { twoVersions(git, "Tool.mac", kRoutine1, kRoutine2); }, "",
       "Tool.mac", {"ROUTINE Tool", "  write \"caf\xC3\xA9?\"", "  quit"}, DriftVerdict::Drifted,
       scanner::SourceEncoding::Latin1},
      {"version held only by a branch",
       [](auto& git) {
         twoVersions(git, "src/Demo/App.cls", kV1, kV2);
         sideCommit(git, "feature", "src/Demo/App.cls", classText("write 3"));
       },
       "", "src/Demo/App.cls", lines(classText("write 3")), DriftVerdict::Behind},
      {"version held only by an annotated tag",
       [](auto& git) {
         twoVersions(git, "src/Demo/App.cls", kV1, kV2);
         sideCommit(git, "release", "src/Demo/App.cls", classText("write 3"));
         git.Git({"tag", "-a", "-m", "release", "v3", "release"});
         git.Git({"branch", "-q", "-D", "release"});
       },
       "", "src/Demo/App.cls", lines(classText("write 3")), DriftVerdict::Behind},
      {"version held only by a commit no ref reaches",
       [](auto& git) {
         twoVersions(git, "src/Demo/App.cls", kV1, kV2);
         sideCommit(git, "gone", "src/Demo/App.cls", classText("write 3"));
         git.Git({"branch", "-q", "-D", "gone"});
       },
       "", "src/Demo/App.cls", lines(classText("write 3")), DriftVerdict::Drifted},
      // Sizes: a version is read only when its size could match the server's copy.
      {"version with bytes that are not UTF-8, held by the server as U+FFFD (three times longer)",
       [](auto& git) { twoVersions(git, "Tool.mac", "ROUTINE Tool\n  write \"" + std::string(300, '\xE9') + "\"\n",
                                   kRoutine2); },
       "", "Tool.mac", {"ROUTINE Tool", "  write \"" + [] { std::string s; for (int i = 0; i < 300; ++i) s += "\xEF\xBF\xBD"; return s; }() + "\""},
       DriftVerdict::Behind},
      {"version with many empty lines at the end",
       [](auto& git) { twoVersions(git, "src/Demo/App.cls", kV1 + std::string(2000, '\n'), kV2); }, "",
       "src/Demo/App.cls", lines(kV1), DriftVerdict::Behind},
      {"version longer than twice the server's copy and 4 KB, by empty lines at the end",
       [](auto& git) { twoVersions(git, "src/Demo/App.cls", kV1 + std::string(5000, '\n'), kV2); }, "",
       "src/Demo/App.cls", lines(kV1), DriftVerdict::Drifted},
      {"DFI named by its path inside the scanned folder",
       [](auto& git) { twoVersions(git, "proj/dfi/Sales/Board.dfi", "<dfi v=\"1\"/>\n", "<dfi v=\"2\"/>\n"); }, "proj",
       "dfi/Sales/Board.dfi", {"<dfi v=\"1\"/>"}, DriftVerdict::Behind},
  };
}

TEST(RepositoryHistory, TellsBehindFromDrifted) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    GitFixture git;
    c.makeHistory(git);
    const std::string scanned = c.scanned.empty() ? git.path() : git.path() + "/" + c.scanned;
    scanner::FileItem local =
        scanner::MakeFileItem(c.localPath, testing::ReadWholeFile(scanned + "/" + c.localPath), c.encoding);
    auto history = RepositoryHistory::Open(scanned, c.encoding);
    ASSERT_TRUE(history) << history.error().message();
    ASSERT_NE(*history, nullptr);
    auto verdicts = CheckFolderDrift(history->get(), {{&local, &c.serverLines}});
    ASSERT_TRUE(verdicts) << verdicts.error().message();
    EXPECT_EQ(DriftVerdictName(verdicts->at(0)), DriftVerdictName(c.expected));
  }
}

TEST(RepositoryHistory, ReadsEachCommitOfBranchesAndTagsOnce) {
  GitFixture git;
  twoVersions(git, "src/Demo/App.cls", kV1, kV2);
  sideCommit(git, "feature", "src/Demo/App.cls", classText("write 3"));
  sideCommit(git, "gone", "README.md", "not a source\n");
  git.Git({"branch", "-q", "-D", "gone"});
  auto history = RepositoryHistory::Open(git.path() + "/src", scanner::SourceEncoding::Utf8);
  ASSERT_TRUE(history && *history);
  EXPECT_EQ((*history)->CommitCount(), 3u);
  EXPECT_EQ((*history)->SourceBlobCount(), 3u);  // three versions of one class; README is no source
  EXPECT_FALSE((*history)->Shallow());
}

TEST(RepositoryHistory, FolderOutsideAnyRepositoryIsUnknown) {
  testing::TempDir dir;
  dir.WriteFile("Tool.mac", "ROUTINE Tool\n");
  auto history = RepositoryHistory::Open(dir.path(), scanner::SourceEncoding::Utf8);
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_EQ(*history, nullptr);
  scanner::FileItem local = scanner::MakeFileItem("Tool.mac", "ROUTINE Tool\n");
  std::vector<std::string> server{"ROUTINE Tool", " quit"};
  auto verdicts = CheckFolderDrift(nullptr, {{&local, &server}});
  ASSERT_TRUE(verdicts);
  EXPECT_EQ(DriftVerdictName(verdicts->at(0)), "unknown");
}

}  // namespace
}  // namespace docferry::history
