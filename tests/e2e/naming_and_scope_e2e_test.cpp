// Routine headers naming their documents, what a prune may reach (% documents, a rename in
// letter case, the system library) and options given more than once, through the built program
// against the fake servers.
#include <gtest/gtest.h>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;

// Runs the built program over small trees and checks which document each file becomes, which
// documents on the server a prune deletes, and which option values are refused. The naming tests
// use dry runs and compare the printed list; the prune tests first store documents in a fake
// server and afterwards ask it which are left. Where the tree is given as "-dir .", runIn sets the
// working folder, which keeps temporary paths out of the expected output. A refused option prints
// its message followed by the usage text, whose first line is the constant below.
const std::string kUsageHead =
    "docferry v1.0.0 - Sync GitLab or Local ObjectScript files to InterSystems IRIS via Atelier API\n";

// Takes args by value, so putting the program's path in front leaves the caller's list unchanged.
ProcessResult runIn(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), DocferryBinary());
  return RunProcess(args, {}, dir);
}

TEST(NamingAndScopeEndToEnd, RoutineHeadersNameTheirDocuments) {
  TempDir dir;
  // Both halves of the name come from the header: %IPM.Common and Type=INC give %IPM.Common.inc,
  // while the folder IPM plays no part.
  dir.WriteFile("inc/IPM/Common.inc", "ROUTINE %IPM.Common [Type=INC]\n#define X 1\n");
  // Starts with a UTF-8 byte order mark and ends its lines with CR LF; neither may hide the header
  // or end up in the name. Without a Type the file's own extension decides, here inc.
  dir.WriteFile("inc/SourceControl/Git.inc", "\xEF\xBB\xBFROUTINE SourceControl.Git\r\n#define Y 2\r\n");
  // The Type wins over the file's extension, so this .int file becomes a .mac document, and the
  // further keyword after the comma does not disturb that.
  dir.WriteFile("rtn/Other.int", "ROUTINE Other.Thing [Type=MAC,Generated]\n quit\n");
  // Name and file agree and only the type differs, which is enough to make it Same.int.
  dir.WriteFile("rtn/Same.mac", "ROUTINE Same [Type=INT]\n quit\n");
  // Each of these keeps its file name: the header names the file itself, comes late, or is not one.
  dir.WriteFile("routines/Util.MAC", "ROUTINE Util\n");
  // A header counts only on the first line, so a comment above it is enough to disable it.
  dir.WriteFile("rtn/Late.mac", "; first\nROUTINE Late.Other\n");
  // A name with a space in it is not accepted as a routine name.
  dir.WriteFile("rtn/Blank.mac", "ROUTINE Two Names\n");
  // Two dots in a row leave an empty part in the name, so the header is ignored.
  dir.WriteFile("rtn/Dots.mac", "ROUTINE A..B\n");
  // CLS is no routine type, and that rejects the whole header: the name Kind.X is not used either.
  dir.WriteFile("rtn/Kind.mac", "ROUTINE Kind.X [Type=CLS]\n");
  // The keyword has to be in capitals.
  dir.WriteFile("rtn/Lower.mac", "routine Lower.X\n");

  ProcessResult result = runIn(dir.path(), {"-dir", ".", "-dry-run"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The list is ordered by path, and Util.MAC keeps the capitals of its extension.
  EXPECT_EQ(result.out,
            "📁 Scanning local directory: .\n"
            "🔍 Discovered 10 file(s) for upload:\n"
            "   • inc/IPM/Common.inc  ➔  [IRIS Doc: %IPM.Common.inc]\n"
            "   • inc/SourceControl/Git.inc  ➔  [IRIS Doc: SourceControl.Git.inc]\n"
            "   • routines/Util.MAC  ➔  [IRIS Doc: Util.MAC]\n"
            "   • rtn/Blank.mac  ➔  [IRIS Doc: Blank.mac]\n"
            "   • rtn/Dots.mac  ➔  [IRIS Doc: Dots.mac]\n"
            "   • rtn/Kind.mac  ➔  [IRIS Doc: Kind.mac]\n"
            "   • rtn/Late.mac  ➔  [IRIS Doc: Late.mac]\n"
            "   • rtn/Lower.mac  ➔  [IRIS Doc: Lower.mac]\n"
            "   • rtn/Other.int  ➔  [IRIS Doc: Other.Thing.mac]\n"
            "   • rtn/Same.mac  ➔  [IRIS Doc: Same.int]\n"
            "\n"
            "🚀 Dry-run enabled. Skipping upload and compilation.\n");
}

TEST(NamingAndScopeEndToEnd, GitLabFilesAreNamedByTheirHeadersToo) {
  fakes::FakeGitLab gitlab;
  gitlab.AddProject("7", "grp/ipm");
  // The path alone would suggest another name, so even a dry run has to read the file's content
  // from GitLab to list it correctly.
  gitlab.AddFile("grp/ipm", "main", "inc/IPM/Common.inc", "ROUTINE %IPM.Common [Type=INC]\n");
  ProcessResult result = RunProcess({DocferryBinary(), "-gitlab-project", "grp/ipm", "-gitlab-url", gitlab.url(),
                                     "-dry-run"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "🦊 Fetching file tree from GitLab Project: grp/ipm (ref: main, path: )\n"
            "🔍 Discovered 1 file(s) for upload:\n"
            "   • inc/IPM/Common.inc  ➔  [IRIS Doc: %IPM.Common.inc]\n"
            "\n"
            "🚀 Dry-run enabled. Skipping upload and compilation.\n");
}

// A tree that renamed Demo.App to Demo.app, on a server that also holds % documents, a % package
// the tree owns and a library document of that package.
struct ScopeFixture {
  FakeIris server;
  TempDir dir;
  ScopeFixture() {
    // Differs from the stored Demo.App.cls in letter case only.
    dir.WriteFile("src/Demo/app.cls", "Class Demo.app\n{\n}\n");
    dir.WriteFile("src/IPM/Main.cls", "Class %IPM.Main\n{\n}\n");
    server.StoreDocument("USER", "Demo.App.cls", {"Class Demo.App", "{", "}"});
    // No file in the tree stands for this document or for %IPM.Old.cls below, so these two are
    // what a prune may really delete.
    server.StoreDocument("USER", "Demo.Gone.cls", {"Class Demo.Gone", "{", "}"});
    server.StoreDocument("USER", "%Demo.Sys.cls", {"Class %Demo.Sys", "{", "}"});
    server.StoreDocument("USER", "%IPM.Old.cls", {"Class %IPM.Old", "{", "}"});
    // Belongs to the same package as %IPM.Old.cls but is stored in another database, which is what
    // protects it.
    server.StoreDocumentIn("USER", "IRISLIB", "%IPM.Lib.cls", {"Class %IPM.Lib", "{", "}"});
  }
  // With -q standard output stays empty while warnings still reach standard error, so a test can
  // compare both streams in full.
  ProcessResult run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-dir", dir.path(), "-endpoint", server.url(), "-pass", "pw", "-compile=false",
                                     "-concurrency", "1", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.begin(), DocferryBinary());
    return RunProcess(args);
  }
};

TEST(NamingAndScopeEndToEnd, APruneReachesOnlyWhatTheTreeOwns) {
  ScopeFixture f;
  // Two -prune options add up; "*Demo*" must not reach %Demo.Sys.cls, nor Demo.App.cls, which
  // is the tree's Demo.app.cls on a server that ignores letter case.
  ProcessResult result = f.run({"-prune", "*Demo*", "-prune", "%IPM.*"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  // Compared in full, so it also shows that sparing Demo.App.cls causes no warning. %Demo.Sys.cls
  // is named because "*Demo*" matches it without starting with %.
  EXPECT_EQ(result.err,
            "⚠️  Not deleting %Demo.Sys.cls: a name starting with % is reached only by a -prune pattern that starts "
            "with % too; add one such as '%Demo.*' if this tree owns it.\n"
            "⚠️  Not deleting %IPM.Lib.cls: it is stored in the system library database IRISLIB, whose documents "
            "belong to the server and are never deleted.\n");
  // On a server that ignores letter case, deleting this name would remove the Demo.app.cls that
  // the same run deploys.
  EXPECT_TRUE(f.server.StoredDocument("USER", "Demo.App.cls"));
  EXPECT_TRUE(f.server.StoredDocument("USER", "%Demo.Sys.cls"));
  EXPECT_TRUE(f.server.StoredDocument("USER", "%IPM.Lib.cls"));
  // Reached by "*Demo*"; the next one is reached by "%IPM.*", so both -prune options took effect.
  EXPECT_FALSE(f.server.StoredDocument("USER", "Demo.Gone.cls"));
  EXPECT_FALSE(f.server.StoredDocument("USER", "%IPM.Old.cls"));
}

TEST(NamingAndScopeEndToEnd, PruneOptionsThatCannotBeTrustedAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A wildcard directly after the % is refused because it leaves the package open, and a valid
  // -prune before it does not help. The last two cases show that -d and -dir count as one option
  // and that the position of -prune makes no difference.
  const Case cases[] = {
      {{"-prune", "%*"}, "invalid value \"%*\" for flag -prune: the pattern \"%*\" reaches every system document "
                         "(names starting with %); a tree that owns a % package names it, for example -prune '%IPM.*'"},
      {{"-prune", "A.mac", "-prune", "%?PM.*"},
       "invalid value \"%?PM.*\" for flag -prune: the pattern \"%?PM.*\" reaches every system document (names "
       "starting with %); a tree that owns a % package names it, for example -prune '%IPM.*'"},
      {{"-dir", "samples", "-dir", "crlf", "-prune", "A.mac"},
       "-dir is given more than once, as \"samples\" and as \"crlf\"; with -prune the documents of a folder left "
       "out would be deleted. Give one -dir"},
      {{"-d", "samples", "-prune", "A.mac", "-dir", "crlf"},
       "-dir is given more than once, as \"samples\" and as \"crlf\"; with -prune the documents of a folder left "
       "out would be deleted. Give one -dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {DocferryBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = RunProcess(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Only the message and the first usage line are compared, so changes to the rest of the usage
    // text do not break this test.
    EXPECT_TRUE(result.err.starts_with(c.message + "\n" + kUsageHead)) << result.err;
  }
  // The same folder twice is no ambiguity, and without -prune the last -dir holds, as always.
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  // In the first command line "nowhere" does not exist, and the run succeeds because the later
  // -dir replaces it. The second may combine two -dir values with -prune because both name the
  // same folder.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-dir", "nowhere", "-dir", ".", "-dry-run"},
        std::vector<std::string>{"-dir", ".", "-d", ".", "-prune", "A.mac", "-dry-run"}}) {
    ProcessResult result = runIn(dir.path(), args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("📁 Scanning local directory: .\n🔍 Discovered 1 file(s) for upload:\n"))
        << result.out;
  }
}

TEST(NamingAndScopeEndToEnd, ExcludedFilesAreNeitherDeployedNorPruned) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  // The class is called Demo.Test.App although the path suggests Demo.AppTest. An excluded file
  // must therefore still be known by its document name, or the prune would take the stored
  // Demo.Test.App.cls for an orphan and delete it.
  dir.WriteFile("test/Demo/AppTest.cls", "Class Demo.Test.App\n{\n}\n");
  dir.WriteFile("build/src/Demo/App.cls", "Class Demo.App\n{\n}\n");  // a copy that would be a duplicate
  dir.WriteFile("src/Demo/deep/Gen.int", "ROUTINE Gen\n");
  server.StoreDocument("USER", "Demo.Test.App.cls", {"Class Demo.Test.App", "{", "}"});
  server.StoreDocument("USER", "Demo.Gone.cls", {"Class Demo.Gone", "{", "}"});

  ProcessResult result =
      runIn(dir.path(), {"-dir", ".", "-endpoint", server.url(), "-pass", "pw", "-compile=false", "-v", "-exclude",
                         "test/**,build/**", "-exclude", "src/**/*.int", "-prune", "Demo.*"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Each line names the one glob that matched, not the whole -exclude value, and globs from both
  // -exclude options appear.
  EXPECT_EQ(result.err,
            "⏭️  Skipped build/src/Demo/App.cls: excluded by -exclude 'build/**'\n"
            "⏭️  Skipped src/Demo/deep/Gen.int: excluded by -exclude 'src/**/*.int'\n"
            "⏭️  Skipped test/Demo/AppTest.cls: excluded by -exclude 'test/**'\n");
  EXPECT_NE(result.out.find("🔍 Discovered 1 file(s) for upload:\n   • src/Demo/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("   🗑️  Deleted [Demo.Gone.cls]\n")) << result.out;
  // Matches "Demo.*" and was not deployed by this run, yet it stays because its excluded file
  // still stands for it.
  EXPECT_TRUE(server.StoredDocument("USER", "Demo.Test.App.cls"));
  EXPECT_FALSE(server.StoredDocument("USER", "Demo.Gone.cls"));

  // The empty entry between the two commas makes the whole value invalid, and the message quotes
  // that value as it was given.
  ProcessResult refused = runIn(dir.path(), {"-dir", ".", "-exclude", "a,,b", "-dry-run"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.starts_with("invalid value \"a,,b\" for flag -exclude: name the files to leave out as "
                                      "comma-separated paths below the source folder, for example -exclude "
                                      "'test/**,build/**'\n" + kUsageHead))
      << refused.err;
}

TEST(NamingAndScopeEndToEnd, GitLabExcludesMatchBelowTheSubPath) {
  fakes::FakeGitLab gitlab;
  gitlab.AddProject("7", "grp/app");
  gitlab.AddFile("grp/app", "main", "src/Keep.mac", "ROUTINE Keep\n");
  gitlab.AddFile("grp/app", "main", "src/test/T.mac", "ROUTINE T\n");
  // Reading the tree file by file and reading it as an archive must give the same result, so both
  // forms share the expectations.
  for (const char* archive : {"-gitlab-archive=false", "-gitlab-archive"}) {
    SCOPED_TRACE(archive);
    ProcessResult result = RunProcess({DocferryBinary(), "-gitlab-project", "grp/app", "-gitlab-url", gitlab.url(),
                                       "-gitlab-path", "src", "-exclude", "test/**", "-dry-run", "-v", archive});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "⏭️  Skipped src/test/T.mac: excluded by -exclude 'test/**'\n");
    EXPECT_NE(result.out.find("🔍 Discovered 1 file(s) for upload:\n   • src/Keep.mac  ➔  [IRIS Doc: Keep.mac]\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("T.mac"), std::string::npos) << result.out;  // never downloaded nor listed
  }
}

}  // namespace
}  // namespace docferry::testing
