// The built program refusing input that would deploy something other than what the user
// meant: stray words on the command line, duplicate document names, text that is not valid in
// its encoding. Each is refused before the server hears anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;

const std::string kUsageHead =
    "docferry v1.0.0 - Sync GitLab or Local ObjectScript files to InterSystems IRIS via Atelier API\n";

ProcessResult runDocferry(std::vector<std::string> args, const std::string& workingDir = "") {
  args.insert(args.begin(), DocferryBinary());
  return RunProcess(args, {}, workingDir);
}

TEST(SafetyEndToEnd, WordsLeftAfterTheOptionsAreOptionErrors) {
  FakeIris iris;
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  const std::string generic =
      ": docferry takes only options, and the options after it would be ignored; remove it, or add the option it "
      "was meant for\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-dir", dir.path(), "oops", "-ns", "TEST"}, "unexpected argument \"oops\"" + generic},
      {{"-dir", dir.path(), "-"}, "unexpected argument \"-\"" + generic},
      {{"-dir", dir.path(), "--", "-ns", "TEST"}, "unexpected argument \"-ns\"" + generic},
      {{"-dir", dir.path(), "-v", "true"}, "unexpected argument \"true\" after -v: a boolean option takes its "
                                          "value after \"=\", as in -v=true\n"},
      {{"-compile", "false", "-dir", dir.path()}, "unexpected argument \"false\" after -compile: a boolean option "
                                                 "takes its value after \"=\", as in -compile=false\n"},
      {{"--dry-run", "F", "-dir", dir.path()}, "unexpected argument \"F\" after --dry-run: a boolean option takes "
                                              "its value after \"=\", as in --dry-run=F\n"},
      // A boolean spelling that follows anything but a lone boolean option gets no hint.
      {{"-dir", dir.path(), "false"}, "unexpected argument \"false\"" + generic},
      {{"-dry-run=true", "0", "-dir", dir.path()}, "unexpected argument \"0\"" + generic},
      // Leftovers are only looked at once the options parsed cleanly, so -version does not hide them.
      {{"-version", "extra"}, "unexpected argument \"extra\"" + generic},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-endpoint", iris.url()});
    ProcessResult result = runDocferry(args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, c.message.size()), c.message);
    EXPECT_EQ(result.err.substr(c.message.size(), kUsageHead.size()), kUsageHead);
  }
  // Help and the parser's own errors come first, unchanged.
  EXPECT_EQ(runDocferry({"-h", "oops"}).status, 0);
  ProcessResult undefined = runDocferry({"-nope", "oops"});
  EXPECT_EQ(undefined.status, 2);
  EXPECT_TRUE(undefined.err.starts_with("flag provided but not defined: -nope\n" + kUsageHead));
  EXPECT_EQ(iris.RequestCount(), 0u);
}

TEST(SafetyEndToEnd, TheNamedFolderIsScannedWhateverItIsCalled) {
  TempDir dir;
  dir.WriteFile(".deploy/src/A.mac", "ROUTINE A\n");
  dir.WriteFile(".deploy/.git/B.mac", "ROUTINE B\n");
  ASSERT_EQ(symlink(".deploy", (dir.path() + "/current").c_str()), 0);
  dir.WriteFile("file.mac", "ROUTINE F\n");
  ASSERT_EQ(symlink("file.mac", (dir.path() + "/file-link").c_str()), 0);
  const std::string listing =
      "🔍 Discovered 1 file(s) for upload:\n"
      "   • src/A.mac  ➔  [IRIS Doc: A.mac]\n"
      "\n"
      "🚀 Dry-run enabled. Skipping upload and compilation.\n";

  for (const std::string& folder : {dir.path() + "/current", dir.path() + "/.deploy", std::string("current")}) {
    ProcessResult result = runDocferry({"-dir", folder, "-dry-run"}, dir.path());
    EXPECT_EQ(result.status, 0) << folder << result.err;
    EXPECT_EQ(result.out, "📁 Scanning local directory: " + folder + "\n" + listing) << folder;
  }
  ProcessResult inside = runDocferry({"-dir", ".", "-dry-run"}, dir.path() + "/.deploy");
  EXPECT_EQ(inside.out, "📁 Scanning local directory: .\n" + listing);

  ProcessResult fileLink = runDocferry({"-dir", "file-link", "-dry-run"}, dir.path());
  EXPECT_EQ(fileLink.status, 1);
  EXPECT_EQ(fileLink.err, "\n💥 Error executing pipeline: local directory scan failed: path " +
                              dir.path() + "/file-link is not a directory\n");
}

TEST(SafetyEndToEnd, DuplicateNamesAndBadTextStopTheRunBeforeAnyRequest) {
  TempDir dir;
  dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  dir.WriteFile("tests/fixtures/App.cls", "Class Demo.App Extends %RegisteredObject\n{\n}\n");
  dir.WriteFile("tests/more/Copy.cls", "Class Demo.App\n{\n}\n");
  dir.WriteFile("a/Util.mac", "ROUTINE Util\n");
  dir.WriteFile("b/Util.mac", "ROUTINE Util\n");
  dir.WriteFile("legacy/Old.mac", "ROUTINE Old\r\n ; caf\xE9\r\n");
  dir.WriteFile("legacy/Cut.inc", "#define A \xE2\x82\n");
  const std::string listing =
      "📁 Scanning local directory: " + dir.path() +
      "\n"
      "🔍 Discovered 7 file(s) for upload:\n"
      "   • a/Util.mac  ➔  [IRIS Doc: Util.mac]\n"
      "   • b/Util.mac  ➔  [IRIS Doc: Util.mac]\n"
      "   • legacy/Cut.inc  ➔  [IRIS Doc: Cut.inc]\n"
      "   • legacy/Old.mac  ➔  [IRIS Doc: Old.mac]\n"
      "   • src/Demo/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n"
      "   • tests/fixtures/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n"
      "   • tests/more/Copy.cls  ➔  [IRIS Doc: Demo.App.cls]\n";
  const std::string problems =
      "❌ Document Util.mac would come from 2 files: a/Util.mac, b/Util.mac\n"
      "❌ Document Demo.App.cls would come from 3 files: src/Demo/App.cls, tests/fixtures/App.cls, "
      "tests/more/Copy.cls\n"
      "❌ legacy/Cut.inc is not valid UTF-8: line 1 holds the byte 0xE2\n"
      "❌ legacy/Old.mac is not valid UTF-8: line 2 holds the byte 0xE9\n"
      "   The server keeps one text per document name. Name a narrower folder (-dir) that holds only one file for "
      "each name.\n"
      "   Save the files as UTF-8, or name the encoding they are kept in with -encoding latin1 or -encoding "
      "cp1252.\n"
      "\n💥 Error executing pipeline: the checks before upload found 4 problem(s); nothing was sent to the server\n";

  FakeIris iris;
  for (bool dryRun : {true, false}) {
    std::vector<std::string> args{"-dir", dir.path(), "-endpoint", iris.url()};
    if (dryRun) args.push_back("-dry-run");
    ProcessResult result = runDocferry(args);
    EXPECT_EQ(result.status, 1) << dryRun;
    EXPECT_EQ(result.out, listing) << dryRun;
    EXPECT_EQ(result.err, problems) << dryRun;
  }
  EXPECT_EQ(iris.RequestCount(), 0u);

  // Naming a narrower folder is the way out.
  ProcessResult narrower = runDocferry({"-dir", dir.path() + "/src", "-endpoint", iris.url()});
  EXPECT_EQ(narrower.status, 0) << narrower.err;
  EXPECT_TRUE(iris.StoredDocument("USER", "Demo.App.cls"));
}

TEST(SafetyEndToEnd, LegacyEncodingsAreConvertedAndAByteOrderMarkIsNoText) {
  FakeIris iris;
  TempDir dir;
  // "café" and "€5" in the legacy code pages; 0x81 has no character in cp1252.
  dir.WriteFile("latin/Cafe.mac", "ROUTINE Cafe\n ; caf\xE9\n");
  dir.WriteFile("win/Price.mac", "ROUTINE Price\n ; \x80" "5 caf\xE9\n");
  dir.WriteFile("bad/Odd.mac", "ROUTINE Odd\n\n ; \x81\n");
  dir.WriteFile("bom/preload/cls/IPM/Installer.cls", "\xEF\xBB\xBF" "Class IPM.Installer\n{\n}\n");

  ProcessResult latin1 = runDocferry({"-dir", dir.path() + "/latin", "-encoding", "latin1", "-endpoint", iris.url()});
  EXPECT_EQ(latin1.status, 0) << latin1.err;
  EXPECT_EQ(iris.StoredDocument("USER", "Cafe.mac"), (std::vector<std::string>{"ROUTINE Cafe", " ; caf\u00E9"}));

  ProcessResult cp1252 = runDocferry({"-dir", dir.path() + "/win", "-encoding=CP1252", "-endpoint", iris.url()});
  EXPECT_EQ(cp1252.status, 0) << cp1252.err;
  EXPECT_EQ(iris.StoredDocument("USER", "Price.mac"),
            (std::vector<std::string>{"ROUTINE Price", " ; \u20AC" "5 caf\u00E9"}));

  ProcessResult undefined = runDocferry({"-dir", dir.path() + "/bad", "-encoding", "cp1252", "-dry-run"});
  EXPECT_EQ(undefined.status, 1);
  EXPECT_TRUE(undefined.err.starts_with("❌ Odd.mac: line 3 holds the byte 0x81, which has no character in cp1252\n"))
      << undefined.err;

  size_t before = iris.RequestCount();
  ProcessResult bom = runDocferry({"-dir", dir.path() + "/bom", "-endpoint", iris.url(), "-compile=false"});
  EXPECT_EQ(bom.status, 0) << bom.err;
  EXPECT_NE(bom.out.find("   • preload/cls/IPM/Installer.cls  ➔  [IRIS Doc: IPM.Installer.cls]\n"), std::string::npos);
  auto requests = iris.Requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests.back().body, R"({"enc":false,"content":["Class IPM.Installer","{","}"]})");

  // The mark makes a file UTF-8 whatever -encoding says; files without it still follow -encoding.
  dir.WriteFile("mixed/Marked.cls", "\xEF\xBB\xBF" "Class Demo.Marked\n{\n// caf\xC3\xA9\n}\n");
  dir.WriteFile("mixed/Plain.mac", "ROUTINE Plain\n ; caf\xE9\n");
  ProcessResult marked =
      runDocferry({"-dir", dir.path() + "/mixed", "-encoding", "latin1", "-endpoint", iris.url(), "-compile=false"});
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_NE(marked.out.find("   • Marked.cls  ➔  [IRIS Doc: Demo.Marked.cls]\n"), std::string::npos) << marked.out;
  EXPECT_EQ(iris.StoredDocument("USER", "Demo.Marked.cls"),
            (std::vector<std::string>{"Class Demo.Marked", "{", "// caf\u00E9", "}"}));
  EXPECT_EQ(iris.StoredDocument("USER", "Plain.mac"), (std::vector<std::string>{"ROUTINE Plain", " ; caf\u00E9"}));
  dir.WriteFile("markedbad/Odd.mac", "\xEF\xBB\xBF" "ROUTINE Odd\n ; caf\xE9\n");
  ProcessResult markedBad = runDocferry({"-dir", dir.path() + "/markedbad", "-encoding", "latin1", "-dry-run"});
  EXPECT_EQ(markedBad.status, 1);
  EXPECT_TRUE(markedBad.err.starts_with("❌ Odd.mac starts with the UTF-8 byte-order mark but is not valid UTF-8: line "
                                        "2 holds the byte 0xE9; remove the mark if the file is kept in latin1\n"))
      << markedBad.err;

  ProcessResult unknown = runDocferry({"-dir", dir.path(), "-encoding", "koi8-r", "-dry-run"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with("invalid value \"koi8-r\" for flag -encoding: use utf-8, latin1 or cp1252\n" +
                                      kUsageHead));
  EXPECT_EQ(unknown.out, "");
}

}  // namespace
}  // namespace docferry::testing
