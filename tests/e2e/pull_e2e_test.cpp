// -pull through the built program against the fake IRIS server: the files it writes (bytes,
// places, what it leaves alone), the exact output and exit status, and the round trip: what a
// pull wrote, a plan and a deploy of the same folder find unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;

// The line printed once the program has reached the server. head() builds it into the expected
// output, so the version text the fake server reports and the program's wording must match it byte
// for byte, the namespace USER included.
const std::string kConnected =
    "✅ Connected to InterSystems IRIS: IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 "
    "2024 16:01:42 EDT (Namespace: USER)\n";

// Runs the built program on one folder against one fake server. The options a test passes come
// after the shared ones, and -concurrency 1 keeps the order of requests and output lines fixed,
// which the exact comparisons of whole outputs below depend on.
ProcessResult runDocferry(const FakeIris& server, const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {DocferryBinary(), "-dir", dir, "-endpoint", server.url(), "-pass", "pw",
                                   "-concurrency", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProcess(args);
}

// Builds the opening of a pull's output. `reading` counts the matching documents whose text is
// fetched: those that then turn out unchanged, kept or refused are included, while a document
// mapped from another database is not.
std::string head(const std::string& dir, size_t reading) {
  return "📁 Scanning local directory: " + dir + "\n" + kConnected + "\n📥 Reading " + std::to_string(reading) +
         " document(s) of namespace 'USER' that match -pull...\n";
}

// Gives the file's raw bytes, or nothing when it cannot be opened, so a test can tell a missing
// file from an empty one. Binary mode matters because the tests compare CRLF line ends, byte-order
// marks and Latin-1 bytes.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // For an empty file this sets the fail bit of `bytes`, which does no harm: only the collected
  // string is used afterwards, and it is then empty.
  bytes << in.rdbuf();
  return bytes.str();
}

// Every file below `dir`, relative, sorted; the .git folder left out.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::end(it); ++it) {
    if (it->path().filename() == ".git") {
      // The iterator has already arrived at .git and would enter it on the next increment. This
      // cancels that one descent; without it git's own object files would show up in the lists the
      // tests compare.
      it.disable_recursion_pending();
      continue;
    }
    // This check follows links, so a link to a regular file is listed too. A link to a folder is
    // neither a regular file nor entered, as the iterator does not follow folder links by default.
    if (it->is_regular_file()) files.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  // Folder iteration has no defined order, so the list is sorted by bytes to be comparable. For
  // example Demo/App.cls comes before DemoTool.mac, because '/' is a lower byte than 'T'.
  std::sort(files.begin(), files.end());
  return files;
}

// Counts the PUT requests recorded from index `from` on. Callers take RequestCount() just before a
// run and pass it here, so earlier requests do not count; each comparison adds 0 or 1.
size_t uploadsSince(const FakeIris& server, size_t from) {
  size_t uploads = 0;
  std::vector<fakes::RecordedRequest> requests = server.Requests();
  for (size_t i = from; i < requests.size(); ++i) uploads += requests[i].method == "PUT";
  return uploads;
}

// Runs one git command in `dir` and fails the test when its exit status is not 0. The identity is
// given on the command line so that a commit works on a machine with no git user configured. The
// assertion returns from this helper only: the calling test goes on with the failure recorded.
void git(const std::string& dir, const std::string& arguments) {
  const std::string command = "git -C '" + dir + "' -c user.name=t -c user.email=t@example.invalid " + arguments +
                              " >/dev/null 2>&1";
  // The shell splits `arguments` itself, so they are written as on a command line; only the folder
  // is quoted. Git's own output is discarded, so the command text is what a failure message has to
  // show.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A class as the server keeps it after a compile, with its Storage section. The expected file is
// built from these same lines, so they can be edited without touching the checks on its text.
const std::vector<std::string> kPersistent = {
    "Class Demo.App Extends %Persistent", "{", "", "Property Name As %String;", "", "Storage Default", "{",
    "<Data name=\"AppDefaultData\">", "<Value name=\"1\">", "<Value>Name</Value>", "</Value>", "</Data>",
    "<Type>%Storage.Persistent</Type>", "}", "", "}"};

// Pulls into an empty folder, then runs three more commands on the result. They depend on each
// other: the dry run, the plan and the deploy all work on the files the first pull left there.
TEST(PullEndToEnd, AFreshFolderGetsTheWholePackageAndDeploysBackWithoutAnUpload) {
  FakeIris server;
  server.StoreDocument("USER", "Demo.App.cls", kPersistent);
  server.StoreDocument("USER", "Demo.Util.cls", {"Class Demo.Util", "{", "", "ClassMethod Hi()", "{", "  quit", "}", "", "}"});
  server.StoreDocument("USER", "DemoTool.mac", {"ROUTINE DemoTool", "  write \"é\"", "  quit"});
  // Matches neither pattern of the pull, so it must appear nowhere: the count in the heading stays
  // 3 and the folder holds no Other/Thing.cls.
  server.StoreDocument("USER", "Other.Thing.cls", {"Class Other.Thing", "{", "}"});
  TempDir dir, out;
  // The report goes to a second temporary folder, so it does not turn up in the list of files the
  // pull wrote.
  ProcessResult pulled =
      runDocferry(server, dir.path(), {"-pull", "Demo.*.cls,Demo*.mac", "-report", out.path() + "/r.json"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.err, "");
  EXPECT_EQ(pulled.out, head(dir.path(), 3) +
                            "   ✓ Pulled [Demo.App.cls] → Demo/App.cls\n"
                            "   ✓ Pulled [Demo.Util.cls] → Demo/Util.cls\n"
                            "   ✓ Pulled [DemoTool.mac] → DemoTool.mac\n"
                            "\n📊 3 written (3 new), 0 unchanged, 0 left alone\n");
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"Demo/App.cls", "Demo/Util.cls", "DemoTool.mac"}));
  std::string app;
  // A new file gets an LF after every line, the last one included, although the server sends lines
  // without line ends.
  for (const std::string& line : kPersistent) app += line + "\n";
  EXPECT_EQ(readFile(dir.path() + "/Demo/App.cls"), app);  // the Storage section comes along
  EXPECT_EQ(readFile(dir.path() + "/DemoTool.mac"), "ROUTINE DemoTool\n  write \"é\"\n  quit\n");

  nlohmann::json report = nlohmann::json::parse(*readFile(out.path() + "/r.json"));
  EXPECT_EQ(report["mode"], "pull");
  EXPECT_EQ(report["counts"]["pulled"], 3);
  EXPECT_EQ(report["documents"][0]["file"], "Demo/App.cls");
  EXPECT_EQ(report["documents"][0]["outcome"], "pulled");

  // The round trip: a dry run names every new file as the document it came from, a plan finds
  // nothing to do, and a deploy uploads nothing.
  ProcessResult dry = RunProcess({DocferryBinary(), "-dir", dir.path(), "-dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  // This run is given no endpoint, so the connection line is absent from its output and the
  // document names come from the local files alone.
  EXPECT_EQ(dry.out, "📁 Scanning local directory: " + dir.path() +
                         "\n🔍 Discovered 3 file(s) for upload:\n"
                         "   • Demo/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n"
                         "   • Demo/Util.cls  ➔  [IRIS Doc: Demo.Util.cls]\n"
                         "   • DemoTool.mac  ➔  [IRIS Doc: DemoTool.mac]\n"
                         "\n🚀 Dry-run enabled. Skipping upload and compilation.\n");
  ProcessResult plan = runDocferry(server, dir.path(), {"-plan"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.out.ends_with("\n🧾 Plan: 0 new, 0 changed, 3 unchanged, 0 to delete\n")) << plan.out;
  // Taken after the plan and before the deploy, so that only the deploy's requests are searched
  // for uploads. The deploy may still ask the server what it holds; only a PUT counts against it.
  const size_t before = server.RequestCount();
  ProcessResult deploy = runDocferry(server, dir.path(), {"-skip-unchanged", "-compile=false"});
  EXPECT_EQ(deploy.status, 0) << deploy.err;
  EXPECT_EQ(uploadsSince(server, before), 0u);
}

// A tree kept in Latin-1 with a CRLF routine and a UTF-8 file marked with a byte-order mark.
struct MixedTree {
  FakeIris server;
  TempDir dir;
  // Writes five files and stores five documents that pair up with them. Three pairs differ in text
  // (Crlf, Latin, Demo.Bom) and two count as equal (Same, Demo.Pers), which gives the 3 written
  // and 2 unchanged the test below expects.
  MixedTree() {
    dir.WriteFile("rtn/Crlf.mac", "ROUTINE Crlf\r\n  quit\r\n");
    // The single byte E9 is "é" in Latin-1 and, followed by a line end, is not valid UTF-8. The
    // file can therefore only be read rightly when the run is told -encoding latin1.
    dir.WriteFile("rtn/Latin.mac", "ROUTINE Latin\n  ; caf\xe9\n");
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows, and the "C" of Class is one. The file also has no line end after its last brace,
    // which the pull has to preserve.
    dir.WriteFile("src/Demo/Bom.cls", "\xEF\xBB\xBF" "Class Demo.Bom\n{\n}");
    dir.WriteFile("rtn/Same.mac", "ROUTINE Same\n");
    dir.WriteFile("src/Demo/Pers.cls", "Class Demo.Pers Extends %Persistent\n{\n\nProperty A;\n\n}\n");
    server.StoreDocument("USER", "Crlf.mac", {"ROUTINE Crlf", "  quit 1"});
    server.StoreDocument("USER", "Latin.mac", {"ROUTINE Latin", "  ; café au lait"});
    // Latin-1 has no euro sign. This text can be written only if the file's own byte-order mark
    // outweighs -encoding latin1, so a pull that used the option for every file would fail here.
    server.StoreDocument("USER", "Demo.Bom.cls", {"Class Demo.Bom", "{", "Parameter P = \"ü€\";", "}"});
    server.StoreDocument("USER", "Same.mac", {"ROUTINE Same"});
    // The server's copy has the Storage member its compile added: the same text for a deploy.
    server.StoreDocument("USER", "Demo.Pers.cls",
                         {"Class Demo.Pers Extends %Persistent", "{", "", "Property A;", "", "Storage Default", "{",
                          "<Type>%Storage.Persistent</Type>", "}", "", "}"});
  }
};

// Checks bytes rather than text: the same pull has to write CRLF, Latin-1 and marked UTF-8 files,
// each in the form it already had, at the place where the tree keeps it.
TEST(PullEndToEnd, FilesOfTheTreeAreUpdatedInPlaceKeepingTheirEncodingLineEndsAndMark) {
  MixedTree t;
  const std::string same = t.dir.path() + "/rtn/Same.mac";
  // Sets access and modification time far in the past. Any write would move the modification time
  // to the present, even one with identical bytes, so comparing the time later shows whether the
  // file was touched.
  struct utimbuf old {1000000000, 1000000000};
  ASSERT_EQ(utime(same.c_str(), &old), 0);
  // With -v the unchanged documents get a line of their own. The second pull below leaves -v out,
  // and there the same state shows up only in the count.
  ProcessResult pulled = runDocferry(t.server, t.dir.path(), {"-pull", "*.mac,Demo.*.cls", "-encoding", "latin1", "-v"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, head(t.dir.path(), 5) +
                            "   ✓ Pulled [Crlf.mac] → rtn/Crlf.mac\n"
                            "   ✓ Pulled [Demo.Bom.cls] → src/Demo/Bom.cls\n"
                            "   ⏭️  Unchanged [Demo.Pers.cls] → src/Demo/Pers.cls\n"
                            "   ✓ Pulled [Latin.mac] → rtn/Latin.mac\n"
                            "   ⏭️  Unchanged [Same.mac] → rtn/Same.mac\n"
                            "\n📊 3 written (0 new), 2 unchanged, 0 left alone\n");
  EXPECT_EQ(readFile(t.dir.path() + "/rtn/Crlf.mac"), "ROUTINE Crlf\r\n  quit 1\r\n");
  // The server's text holds "é" as UTF-8; in the file it has to be the one byte E9 again, with the
  // added words after it.
  EXPECT_EQ(readFile(t.dir.path() + "/rtn/Latin.mac"), "ROUTINE Latin\n  ; caf\xe9 au lait\n");
  EXPECT_EQ(readFile(t.dir.path() + "/src/Demo/Bom.cls"),
            "\xEF\xBB\xBF" "Class Demo.Bom\n{\nParameter P = \"ü€\";\n}");
  // The server's Storage section is missing from the file, on purpose: the two texts count as
  // equal, so the file stays as it was. Only a file that is written takes that section from the
  // server, as Demo/App.cls does in the test above.
  EXPECT_EQ(readFile(t.dir.path() + "/src/Demo/Pers.cls"),
            "Class Demo.Pers Extends %Persistent\n{\n\nProperty A;\n\n}\n");
  struct stat status {};
  ASSERT_EQ(stat(same.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1000000000);  // an unchanged file is not even rewritten

  // Pulled again, everything is as the server has it.
  ProcessResult again = runDocferry(t.server, t.dir.path(), {"-pull", "*.mac,Demo.*.cls", "-encoding", "latin1"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, head(t.dir.path(), 5) + "\n📊 0 written (0 new), 5 unchanged, 0 left alone\n");
}

// The server changed one line of each file: the pull changes that line and nothing else, so the
// empty lines a file keeps after its text stay, whatever the server keeps after its own.
TEST(PullEndToEnd, AFileKeepsItsOwnTrailingEmptyLines) {
  // One file of the tree with its server copy: `local` is the text before the pull, `server` the
  // document's lines, and `pulled` the exact bytes expected afterwards.
  struct Case {
    std::string file, local, document;
    std::vector<std::string> server;
    std::string pulled;
  };
  // The cases vary the empty lines on both sides. Two.mac has two after its text and the server
  // none, and both stay; None.cls has none and the server two, and none are added. Lf.cls and
  // Crlf.cls have one on each side, with the two kinds of line end.
  const std::vector<Case> cases = {
      {"src/Demo/Lf.cls", "Class Demo.Lf\n{\n}\n\n", "Demo.Lf.cls", {"Class Demo.Lf", "{", "// server", "}", ""},
       "Class Demo.Lf\n{\n// server\n}\n\n"},
      {"src/Demo/Crlf.cls", "Class Demo.Crlf\r\n{\r\n}\r\n\r\n", "Demo.Crlf.cls",
       {"Class Demo.Crlf", "{", "// server", "}", ""}, "Class Demo.Crlf\r\n{\r\n// server\r\n}\r\n\r\n"},
      {"rtn/Two.mac", "ROUTINE Two\n  quit\n\n\n", "Two.mac", {"ROUTINE Two", "  quit 1"},
       "ROUTINE Two\n  quit 1\n\n\n"},
      {"src/Demo/None.cls", "Class Demo.None\n{\n}\n", "Demo.None.cls", {"Class Demo.None", "{", "// server", "}", "", ""},
       "Class Demo.None\n{\n// server\n}\n"},
  };
  // All cases share one server and one folder, so a single pull updates the four files. File and
  // document names must therefore differ between cases.
  FakeIris server;
  TempDir dir;
  for (const Case& c : cases) {
    dir.WriteFile(c.file, c.local);
    server.StoreDocument("USER", c.document, c.server);
  }
  ProcessResult pulled = runDocferry(server, dir.path(), {"-pull", "Demo.*.cls,Two.mac"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  // The lines come in order of document name, not in the order of the table: Demo.Crlf.cls is
  // reported before Demo.Lf.cls although it is listed after it.
  EXPECT_EQ(pulled.out, head(dir.path(), 4) +
                            "   ✓ Pulled [Demo.Crlf.cls] → src/Demo/Crlf.cls\n"
                            "   ✓ Pulled [Demo.Lf.cls] → src/Demo/Lf.cls\n"
                            "   ✓ Pulled [Demo.None.cls] → src/Demo/None.cls\n"
                            "   ✓ Pulled [Two.mac] → rtn/Two.mac\n"
                            "\n📊 4 written (0 new), 0 unchanged, 0 left alone\n");
  for (const Case& c : cases) EXPECT_EQ(readFile(dir.path() + "/" + c.file), c.pulled) << c.file;
}

TEST(PullEndToEnd, NewDocumentsArePlacedWhereTheTreeKeepsTheirKind) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  dir.WriteFile("routines/Tool.mac", "ROUTINE Tool\n");
  dir.WriteFile("routines/Other.mac", "ROUTINE Other\n");
  // Two of the three .mac files lie in routines/ and this one at the top. NewTool.mac is expected
  // in routines/, so one stray file at the top must not draw new routines there.
  dir.WriteFile("Top.mac", "ROUTINE Top\n");
  server.StoreDocument("USER", "Demo.App.cls", {"Class Demo.App", "{", "}"});
  // The list holds plain character pointers; copying each into a std::string is what makes the
  // joins with + work.
  for (const std::string name : {"Tool", "Other", "Top"}) server.StoreDocument("USER", name + ".mac", {"ROUTINE " + name});
  // The tree has no Demo.Sub package, so the search goes up to Demo, which is kept in src/Demo.
  // The remaining parts of the name become folders below it, giving src/Demo/Sub/Deep.cls.
  server.StoreDocument("USER", "Demo.Sub.Deep.cls", {"Class Demo.Sub.Deep", "{", "}"});
  // No file of the tree belongs to a package Fresh, so the class gets package folders from the
  // root, Fresh/Pkg.cls, and is not put below src.
  server.StoreDocument("USER", "Fresh.Pkg.cls", {"Class Fresh.Pkg", "{", "}"});
  server.StoreDocument("USER", "NewTool.mac", {"ROUTINE NewTool"});
  server.StoreDocument("USER", "Macros.inc", {"#define A 1"});
  // For this kind the hyphen parts the folder from the file name: Sales-Overview.dfi becomes
  // dfi/Sales/Overview.dfi. The plan at the end proves the way back, since it finds that file
  // unchanged.
  server.StoreDocument("USER", "Sales-Overview.dfi", {"<pivot/>"});
  // Six documents match: Demo.App.cls, which the tree already has in the same text, and the five
  // new ones. Tool, Other and Top match no pattern and are not read.
  ProcessResult pulled = runDocferry(server, dir.path(), {"-pull", "Demo.*,Fresh.*,New*,Macros*,Sales*"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, head(dir.path(), 6) +
                            "   ✓ Pulled [Demo.Sub.Deep.cls] → src/Demo/Sub/Deep.cls\n"
                            "   ✓ Pulled [Fresh.Pkg.cls] → Fresh/Pkg.cls\n"
                            "   ✓ Pulled [Macros.inc] → Macros.inc\n"
                            "   ✓ Pulled [NewTool.mac] → routines/NewTool.mac\n"
                            "   ✓ Pulled [Sales-Overview.dfi] → dfi/Sales/Overview.dfi\n"
                            "\n📊 5 written (5 new), 1 unchanged, 0 left alone\n");
  // Every new file is named back as the document it came from.
  ProcessResult plan = runDocferry(server, dir.path(), {"-plan"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  // Nine is the four files the tree started with plus the five pulled. A file that a scan named
  // otherwise would count as new here and change the totals.
  EXPECT_TRUE(plan.out.ends_with("\n🧾 Plan: 0 new, 0 changed, 9 unchanged, 0 to delete\n")) << plan.out;
}

// A new document goes where the tree keeps its nearest package of the same kind (its own, then
// its parents), laid out as that package's files are: with or without the name's "%", in package
// folders or named as the document; failing that, beside the tree's files of its kind.
TEST(PullEndToEnd, NewDocumentsJoinTheirNearestPackageLaidOutAsItIs) {
  FakeIris server;
  TempDir dir;
  // One document present on both sides with the same lines, so it serves only to show the pull how
  // its package is laid out and is never itself changed.
  struct InTree {
    std::string path, document;
    std::vector<std::string> lines;
  };
  // Each entry shows one layout: IPM folders that drop the "%" of the package, a %ZKeep folder
  // that keeps it, Demo.Util.mac named as its document without folders, and two routines with no
  // package in other/.
  const std::vector<InTree> tree = {
      {"src/cls/IPM/Main.cls", "%IPM.Main.cls", {"Class %IPM.Main", "{", "}"}},
      {"src/cls/IPM/Utils/Old.cls", "%IPM.Utils.Old.cls", {"Class %IPM.Utils.Old", "{", "}"}},
      {"src/inc/IPM/Common.inc", "%IPM.Common.inc", {"ROUTINE %IPM.Common [Type=INC]", "#define A 1"}},
      {"src/%ZKeep/Main.cls", "%ZKeep.Main.cls", {"Class %ZKeep.Main", "{", "}"}},
      {"rtn/Demo.Util.mac", "Demo.Util.mac", {"ROUTINE Demo.Util", "  quit"}},
      {"other/A.mac", "A.mac", {"ROUTINE A", "  quit"}},
      {"other/B.mac", "B.mac", {"ROUTINE B", "  quit"}},
  };
  for (const InTree& file : tree) {
    std::string text;
    for (const std::string& line : file.lines) text += line + "\n";
    dir.WriteFile(file.path, text);
    server.StoreDocument("USER", file.document, file.lines);
  }
  // There is no %IPM.DataType in the tree, so the class joins %IPM itself and takes its folder
  // without the "%": src/cls/IPM/DataType/Brand.cls.
  server.StoreDocument("USER", "%IPM.DataType.Brand.cls", {"Class %IPM.DataType.Brand", "{", "}"});
  server.StoreDocument("USER", "%IPM.Utils.New.cls", {"Class %IPM.Utils.New", "{", "}"});
  // The kind counts as well as the package: %IPM has folders under both src/cls and src/inc, and
  // an include file has to go to the second.
  server.StoreDocument("USER", "%IPM.Extra.inc", {"ROUTINE %IPM.Extra [Type=INC]", "#define B 2"});
  server.StoreDocument("USER", "%ZKeep.Sub.New.cls", {"Class %ZKeep.Sub.New", "{", "}"});
  // Its package Demo is kept in rtn/ with the dots in the file name, so it becomes
  // rtn/Demo.New.mac and not rtn/Demo/New.mac.
  server.StoreDocument("USER", "Demo.New.mac", {"ROUTINE Demo.New", "  quit"});
  // A name without a package has no package folder to join. It lands in other/, which holds two
  // files of its kind, and not in rtn/, which holds one.
  server.StoreDocument("USER", "Plain.mac", {"ROUTINE Plain", "  quit"});
  ProcessResult pulled = runDocferry(server, dir.path(), {"-pull", "%IPM.*,%ZKeep.*,Demo.New.mac,Plain.mac"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.err, "");
  // Ten are read: the six new ones, and the four documents of %IPM and %ZKeep that the tree
  // already holds. Demo.Util, A and B match no pattern, which is why the plan below counts 13 and
  // not 10.
  EXPECT_EQ(pulled.out, head(dir.path(), 10) +
                            "   ✓ Pulled [%IPM.DataType.Brand.cls] → src/cls/IPM/DataType/Brand.cls\n"
                            "   ✓ Pulled [%IPM.Extra.inc] → src/inc/IPM/Extra.inc\n"
                            "   ✓ Pulled [%IPM.Utils.New.cls] → src/cls/IPM/Utils/New.cls\n"
                            "   ✓ Pulled [%ZKeep.Sub.New.cls] → src/%ZKeep/Sub/New.cls\n"
                            "   ✓ Pulled [Demo.New.mac] → rtn/Demo.New.mac\n"
                            "   ✓ Pulled [Plain.mac] → other/Plain.mac\n"
                            "\n📊 6 written (6 new), 4 unchanged, 0 left alone\n");
  // Every new file is named back as the document it came from.
  ProcessResult plan = runDocferry(server, dir.path(), {"-plan"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.out.ends_with("\n🧾 Plan: 0 new, 0 changed, 13 unchanged, 0 to delete\n")) << plan.out;
}

TEST(PullEndToEnd, AMappedDocumentIsLeftAloneWithALineNamingItsDatabase) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  server.StoreDocument("USER", "Demo.App.cls", {"Class Demo.App", "{", "}"});
  // Visible in namespace USER but stored in another database. The pattern matches it, yet it is
  // neither read nor written; it gets a warning and counts as left alone.
  server.StoreDocumentIn("USER", "SHARED", "Demo.Mapped.cls", {"Class Demo.Mapped", "{", "}"});
  // A system library document that the pattern does not match. It must cause no warning, so the
  // error output below names Demo.Mapped.cls only.
  server.StoreDocumentIn("USER", "IRISLIB", "%Api.Atelier.cls", {"Class %Api.Atelier", "{", "}"});
  ProcessResult pulled = runDocferry(server, dir.path(), {"-pull", "Demo.*.cls"});
  // Leaving a mapped document alone is not a failure, so the exit status stays 0, unlike a
  // document that is kept for local work or refused.
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.err,
            "⚠️  Not pulling Demo.Mapped.cls: it is stored in database SHARED, not in the namespace's own database "
            "USER; it belongs to the namespace that owns that database. Pull it from there, or narrow -pull.\n");
  EXPECT_EQ(pulled.out, head(dir.path(), 1) + "\n📊 0 written (0 new), 1 unchanged, 1 left alone\n");
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"src/Demo/App.cls"});
}

// With no database called USER, the choice falls on the one with more documents: APPCODE holds two
// and SHARED one. The note about that choice comes first, because the warning after it already
// calls APPCODE the namespace's own database.
TEST(PullEndToEnd, AnEmptyTreeTakesTheDatabaseHoldingMostDocumentsWhenNoneIsNamedLikeTheNamespace) {
  FakeIris server;
  TempDir dir;
  server.StoreDocumentIn("USER", "APPCODE", "Demo.A.cls", {"Class Demo.A", "{", "}"});
  server.StoreDocumentIn("USER", "APPCODE", "Demo.B.cls", {"Class Demo.B", "{", "}"});
  server.StoreDocumentIn("USER", "SHARED", "Demo.C.cls", {"Class Demo.C", "{", "}"});
  ProcessResult pulled = runDocferry(server, dir.path(), {"-pull", "Demo.*.cls"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.err,
            "ℹ️  Pull: namespace USER has no database of its own name; taking APPCODE, which holds most of its "
            "documents outside the system library, as its own.\n"
            "⚠️  Not pulling Demo.C.cls: it is stored in database SHARED, not in the namespace's own database "
            "APPCODE; it belongs to the namespace that owns that database. Pull it from there, or narrow -pull.\n");
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"Demo/A.cls", "Demo/B.cls"}));
}

// Sets up four states of a file against HEAD and expects only the clean one to be written. The
// order of the steps makes the states, so moving a write across the commit or across an add
// changes what is tested.
TEST(PullEndToEnd, LocalWorkInAGitTreeIsKeptUntilPullOverwrite) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("src/Demo/Edited.cls", "Class Demo.Edited\n{\n}\n");
  dir.WriteFile("src/Demo/Staged.cls", "Class Demo.Staged\n{\n}\n");
  dir.WriteFile("src/Demo/Clean.cls", "Class Demo.Clean\n{\n}\n");
  git(dir.path(), "init -q");
  git(dir.path(), "add -A");
  git(dir.path(), "commit -q -m start");
  // Changed after the commit and not added again, so this one is modified only in the work tree.
  dir.WriteFile("src/Demo/Edited.cls", "Class Demo.Edited\n{\n// mine\n}\n");
  dir.WriteFile("src/Demo/Staged.cls", "Class Demo.Staged\n{\n// staged\n}\n");
  // Puts the second change into the index. The file then equals the index but not HEAD, so a
  // comparison with the index alone would take it for clean and lose the staged work.
  git(dir.path(), "add src/Demo/Staged.cls");
  // Written after the only "add -A", so git does not know it. There is no copy of it in the
  // repository that could bring it back once it is overwritten.
  dir.WriteFile("src/Demo/Untracked.cls", "Class Demo.Untracked\n{\n}\n");
  for (const std::string name : {"Edited", "Staged", "Clean", "Untracked"})
    server.StoreDocument("USER", "Demo." + name + ".cls", {"Class Demo." + name, "{", "// server", "}"});

  ProcessResult kept = runDocferry(server, dir.path(), {"-pull", "Demo.*.cls"});
  // Status 2 says that some documents were not written, though the pull as a whole went through:
  // the clean file is updated in the same run. The count of kept files goes to standard output,
  // their names and the advice to standard error.
  EXPECT_EQ(kept.status, 2) << kept.err;
  EXPECT_EQ(kept.out, head(dir.path(), 4) +
                          "   ✓ Pulled [Demo.Clean.cls] → src/Demo/Clean.cls\n"
                          "\n📊 1 written (0 new), 0 unchanged, 0 left alone, 3 kept\n");
  EXPECT_EQ(kept.err,
            "\n🔒 3 files hold local work that HEAD does not have (modified, staged or untracked), so the pull left "
            "them:\n"
            "   • src/Demo/Edited.cls [Demo.Edited.cls]\n"
            "   • src/Demo/Staged.cls [Demo.Staged.cls]\n"
            "   • src/Demo/Untracked.cls [Demo.Untracked.cls]\n"
            "   Commit or stash that work and pull again, or add -pull-overwrite to write over it.\n"
            "\n⚠️  Completed with 3 document(s) not written.\n");
  EXPECT_EQ(readFile(dir.path() + "/src/Demo/Edited.cls"), "Class Demo.Edited\n{\n// mine\n}\n");
  EXPECT_EQ(readFile(dir.path() + "/src/Demo/Untracked.cls"), "Class Demo.Untracked\n{\n}\n");
  EXPECT_EQ(readFile(dir.path() + "/src/Demo/Clean.cls"), "Class Demo.Clean\n{\n// server\n}\n");

  // Nothing is committed in between, so the same three files still hold local work, and this time
  // they are written. The clean file already equals the server's copy.
  ProcessResult overwritten = runDocferry(server, dir.path(), {"-pull", "Demo.*.cls", "-pull-overwrite"});
  EXPECT_EQ(overwritten.status, 0) << overwritten.err;
  EXPECT_EQ(overwritten.err, "");
  EXPECT_EQ(readFile(dir.path() + "/src/Demo/Edited.cls"), "Class Demo.Edited\n{\n// server\n}\n");
  EXPECT_EQ(readFile(dir.path() + "/src/Demo/Staged.cls"), "Class Demo.Staged\n{\n// server\n}\n");
}

// git refuses a work tree owned by another user unless safe.directory names it. That is not "no
// repository here": local work is unknown, so every file of the tree is kept (new ones are still
// written) and one line says why; a plan's drift check says the same. Both of libgit2's answers
// are covered: no safe.directory at all, and one naming some other folder.
TEST(PullEndToEnd, AWorkTreeGitRefusesForItsOwnerKeepsEveryFileAndSaysWhy) {
  // Giving files to another user needs root, so for other users the test is skipped, not failed.
  if (geteuid() != 0) GTEST_SKIP() << "making a work tree another user owns needs root";
  for (const std::string safeDirectories : {"", "[safe]\n\tdirectory = /somewhere/else\n"}) {
    SCOPED_TRACE(safeDirectories);
    FakeIris server;
    TempDir dir, home;
    // Only a case that has text gets a .gitconfig; otherwise the home folder stays bare. In both
    // cases the setting does not name the work tree.
    if (!safeDirectories.empty()) home.WriteFile(".gitconfig", safeDirectories);
    dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
    // The repository is built while the folder still belongs to the user running the test. After
    // the chown below, git could refuse these commands for the very reason under test.
    git(dir.path(), "init -q");
    git(dir.path(), "add -A");
    git(dir.path(), "commit -q -m start");
    dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n// mine\n}\n");
    ASSERT_EQ(std::system(("chown -R 12345 '" + dir.path() + "'").c_str()), 0);
    server.StoreDocument("USER", "Demo.App.cls", {"Class Demo.App", "{", "// server", "}"});
    server.StoreDocument("USER", "Demo.New.cls", {"Class Demo.New", "{", "}"});
    // Both variables lead to the temporary home, so that a safe.directory entry in the real user's
    // git configuration cannot let the repository through.
    const std::map<std::string, std::string> env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}};
    // Used in the expected output of the pull and of the plan, so both must give the reason in the
    // same words, with the owner's number and the command that would accept the folder.
    const std::string refusal = "git refuses the repository at " + dir.path() +
                                ": it belongs to another user (uid 12345), and git's safe.directory setting does not "
                                "name it. If you trust it, run git config --global --add safe.directory " +
                                dir.path();

    // The arguments are spelled out here because runDocferry passes no environment. Keep -pull and
    // its pattern as the last two: the plan below is made by cutting them off.
    std::vector<std::string> args = {DocferryBinary(), "-dir", dir.path(), "-endpoint", server.url(), "-pass", "pw",
                                     "-concurrency", "1", "-pull", "Demo.*.cls"};
    ProcessResult pulled = RunProcess(args, env);
    EXPECT_EQ(pulled.status, 2) << pulled.err;
    // The new class is written although local work is unknown, since no file stands at its place.
    // Demo/App.cls would be changed, so it is kept, and that alone makes the status 2.
    EXPECT_EQ(pulled.out, head(dir.path(), 2) +
                              "   ✓ Pulled [Demo.New.cls] → src/Demo/New.cls\n"
                              "\n📊 1 written (1 new), 0 unchanged, 0 left alone, 1 kept\n");
    EXPECT_EQ(pulled.err, "\n🔒 Local work is unknown, so the pull left every file it would change: " + refusal +
                              "\n   • src/Demo/App.cls [Demo.App.cls]\n"
                              "   Once git can read the work tree, pull again; or add -pull-overwrite to write over "
                              "those files.\n"
                              "\n⚠️  Completed with 1 document(s) not written.\n");
    EXPECT_EQ(readFile(dir.path() + "/src/Demo/App.cls"), "Class Demo.App\n{\n// mine\n}\n");

    // Drops the last two arguments, -pull and its pattern, which leaves the shared options for a
    // plan of a deploy.
    std::vector<std::string> planArgs(args.begin(), args.end() - 2);
    planArgs.insert(planArgs.end(), {"-plan", "-drift", "warn"});
    ProcessResult plan = RunProcess(planArgs, env);
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(plan.err, "⚠️  Drift is unknown: reading the git repository of " + dir.path() + ": " + refusal + "\n");
    // Demo.New.cls counts as unchanged because the pull above has just written it. Demo.App.cls
    // still holds the local edit, so it differs, but with the repository unread it cannot be
    // counted as drifted.
    EXPECT_TRUE(plan.out.ends_with("   ✏️  Changed [Demo.App.cls]\n"
                                   "\n🧾 Plan: 0 new, 1 changed, 1 unchanged, 0 to delete, 0 drifted\n"))
        << plan.out;
  }
}

TEST(PullEndToEnd, DocumentsThatCannotBeFilesSafelyAreRefusedAndNothingLandsOutsideTheFolder) {
  FakeIris server;
  TempDir parent;
  // The tree is a folder inside the temporary one, so a file written to ../Evil.mac would land in
  // `parent`, where the check at the end looks and where it is removed with the rest.
  const std::string dir = parent.MakeDir("tree");
  server.StoreDocument("USER", "../Evil.mac", {"ROUTINE Evil"});
  server.StoreDocument("USER", "sub/Evil.mac", {"ROUTINE Evil"});
  // The hex escape ends before the "N", which is no hex digit, so the name holds one control byte.
  // The program prints that byte as it is in the brackets and spelled out as \x01 in the reason.
  server.StoreDocument("USER", "Bad\x01Name.mac", {"ROUTINE Bad"});
  server.StoreDocument("USER", "Demo..Gap.cls", {"Class Demo..Gap", "{", "}"});
  // U+20AC has no place in Latin-1, while the "é" of the next document does. The two differ in
  // that character and their name, so the refusal must come from the character and not from the
  // file being a new one.
  server.StoreDocument("USER", "Demo.Euro.cls", {"Class Demo.Euro", "{", "Parameter P = \"€\";", "}"});
  server.StoreDocument("USER", "Demo.Fine.cls", {"Class Demo.Fine", "{", "Parameter P = \"é\";", "}"});
  ProcessResult pulled = runDocferry(server, dir, {"-pull", "*.mac,Demo.*.cls", "-encoding", "latin1"});
  EXPECT_EQ(pulled.status, 2) << pulled.err;
  // Each refusal concerns one document: Demo.Fine.cls is written in the middle of the list. The
  // patterns reach names with a slash too, which is how all six documents come to be read.
  EXPECT_EQ(pulled.out,
            head(dir, 6) +
                "   ❌ Not written [../Evil.mac]: the name \"../Evil.mac\" holds a path separator, so it could lead "
                "outside the folder\n"
                "   ❌ Not written [Bad\x01Name.mac]: the name \"Bad\\x01Name.mac\" holds a control character, which no "
                "file name should\n"
                "   ❌ Not written [Demo..Gap.cls]: the name \"Demo..Gap.cls\" has an empty part, which cannot be a "
                "folder name\n"
                "   ❌ Not written [Demo.Euro.cls]: line 3 holds the character U+20AC, which latin1 cannot write; pull "
                "it into a UTF-8 file (-encoding utf-8) or change that character on the server\n"
                "   ✓ Pulled [Demo.Fine.cls] → Demo/Fine.cls\n"
                "   ❌ Not written [sub/Evil.mac]: the name \"sub/Evil.mac\" holds a path separator, so it could lead "
                "outside the folder\n"
                "\n📊 1 written (1 new), 0 unchanged, 0 left alone, 5 not written\n");
  EXPECT_EQ(pulled.err, "\n⚠️  Completed with 5 document(s) not written.\n");
  // Looks from the parent folder down, so a stray file beside the tree would show up as well as
  // one inside it.
  EXPECT_EQ(filesIn(parent.path()), std::vector<std::string>{"tree/Demo/Fine.cls"});
  EXPECT_EQ(readFile(dir + "/Demo/Fine.cls"), "Class Demo.Fine\n{\nParameter P = \"\xe9\";\n}\n");
}

// A pulled text must be named back as its document, and a name must stay apart from the tree's
// documents and the other pulled ones also without regard to case (a checkout that ignores case
// holds them in one file): otherwise nothing is written for it.
TEST(PullEndToEnd, DocumentsAScanWouldNameOtherwiseOrThatDifferOnlyInCaseAreRefused) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  dir.WriteFile("rtn/Tool.mac", "ROUTINE Tool\n");
  // The opening brace stands on the declaration line, so the class name has to be found with
  // something following it. The name read is Evil, which does not fit the document or the file
  // that already exists for it.
  server.StoreDocument("USER", "Demo.App.cls", {"Class Evil {", "}"});
  // The file is named after the routine its header declares. Written with this text, rtn/Tool.mac
  // would be taken for Other.mac by the next scan, and a deploy would send it to the wrong
  // document.
  server.StoreDocument("USER", "Tool.mac", {"ROUTINE Other", "  quit"});
  server.StoreDocument("USER", "Demo.Fresh.cls", {"Class Evil", "{", "}"});
  server.StoreDocument("USER", "Demo.APP.cls", {"Class Demo.APP", "{", "}"});
  server.StoreDocument("USER", "demo.app.cls", {"Class demo.app", "{", "}"});
  // Neither of these two is in the tree, so nothing says which one should have the file. Both are
  // refused, and each message names the other.
  server.StoreDocument("USER", "Demo.Twin.cls", {"Class Demo.Twin", "{", "}"});
  server.StoreDocument("USER", "Demo.TWIN.cls", {"Class Demo.TWIN", "{", "}"});
  ProcessResult pulled = runDocferry(server, dir.path(), {"-pull", "Demo.*.cls,demo.*.cls,Tool.mac"});
  EXPECT_EQ(pulled.status, 2) << pulled.err;
  // The shared middle of the four messages about letter case. The endings differ: against a
  // document of the tree only the server's can be renamed, while of two pulled ones either can.
  const std::string oneFile = " only in letter case, so a checkout that ignores case would hold both in one file; ";
  const std::string otherClass = ", so its file would hold another class; correct the declaration on the server, or "
                                 "narrow -pull\n";
  // The order is by bytes, so capitals come before small letters: Demo.APP.cls before
  // Demo.App.cls, and demo.app.cls after Tool.mac.
  EXPECT_EQ(pulled.out,
            head(dir.path(), 7) +
                "   ❌ Not written [Demo.APP.cls]: its name differs from the tree's document Demo.App.cls" + oneFile +
                "rename it on the server or narrow -pull\n"
                "   ❌ Not written [Demo.App.cls]: its text declares class \"Evil\", not \"Demo.App\"" + otherClass +
                "   ❌ Not written [Demo.Fresh.cls]: its text declares class \"Evil\", not \"Demo.Fresh\"" + otherClass +
                "   ❌ Not written [Demo.TWIN.cls]: its name differs from the pulled document Demo.Twin.cls" + oneFile +
                "rename one of them on the server or narrow -pull\n"
                "   ❌ Not written [Demo.Twin.cls]: its name differs from the pulled document Demo.TWIN.cls" + oneFile +
                "rename one of them on the server or narrow -pull\n"
                "   ❌ Not written [Tool.mac]: the server's text would make a scan read rtn/Tool.mac as Other.mac, not "
                "as Tool.mac; correct the name its text declares on the server, or narrow -pull\n"
                "   ❌ Not written [demo.app.cls]: its name differs from the tree's document Demo.App.cls" + oneFile +
                "rename it on the server or narrow -pull\n"
                "\n📊 0 written (0 new), 0 unchanged, 0 left alone, 7 not written\n");
  EXPECT_EQ(pulled.err, "\n⚠️  Completed with 7 document(s) not written.\n");
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"rtn/Tool.mac", "src/Demo/App.cls"}));
  EXPECT_EQ(readFile(dir.path() + "/src/Demo/App.cls"), "Class Demo.App\n{\n}\n");
  EXPECT_EQ(readFile(dir.path() + "/rtn/Tool.mac"), "ROUTINE Tool\n");
}

TEST(PullEndToEnd, ASymbolicLinkInTheTreeIsNeverWrittenThrough) {
  FakeIris server;
  TempDir dir, outside;
  // No header, so the link is named after itself rather than after the routine it leads to.
  dir.WriteFile("rtn/Real.mac", "  quit\n");
  // A link to a file inside the tree. Writing through it would change Real.mac under another
  // document's name, and replacing it would lose the link, so it is refused either way.
  ASSERT_EQ(symlink((dir.path() + "/rtn/Real.mac").c_str(), (dir.path() + "/rtn/Alias.mac").c_str()), 0);
  // A link to a folder outside the tree. Away.Thing.cls belongs at Away/Thing.cls, so the link
  // stands in the middle of the path and a look at the last part alone would not find it.
  ASSERT_EQ(symlink(outside.path().c_str(), (dir.path() + "/Away").c_str()), 0);
  server.StoreDocument("USER", "Alias.mac", {"ROUTINE Alias"});
  server.StoreDocument("USER", "Away.Thing.cls", {"Class Away.Thing", "{", "}"});
  ProcessResult pulled = runDocferry(server, dir.path(), {"-pull", "Alias.mac,Away.*.cls"});
  EXPECT_EQ(pulled.status, 2) << pulled.err;
  EXPECT_EQ(pulled.out, head(dir.path(), 2) + "   ❌ Not written [Alias.mac]: " + dir.path() +
                            "/rtn/Alias.mac is a symbolic link; a pull does not replace links, so it was left as it "
                            "is\n"
                            "   ❌ Not written [Away.Thing.cls]: " + dir.path() +
                            "/Away is a symbolic link; a pull writes only into real folders of the tree\n"
                            "\n📊 0 written (0 new), 0 unchanged, 0 left alone, 2 not written\n");
  // The link's target must be untouched: had the pull written through Alias.mac, the header of
  // Alias would stand here.
  EXPECT_EQ(readFile(dir.path() + "/rtn/Real.mac"), "  quit\n");
  EXPECT_EQ(filesIn(outside.path()), std::vector<std::string>{});
}

// A folder of the tree swapped with a link to a folder outside it, atomically and again and again
// while pulls run: a pull writes only into folders it opened from the tree's root without
// following links, so nothing, not even a temporary file, ever lands behind the link.
TEST(PullEndToEnd, AFolderSwappedWithALinkWhilePullsRunNeverGetsAFileWrittenThroughIt) {
  FakeIris server;
  TempDir dir, outside;
  // Many files in one pull give the swaps many chances to fall between the opening of the folder
  // and a write into it.
  constexpr int kClasses = 40;
  for (int i = 0; i < kClasses; ++i)
    dir.WriteFile(fmt::format("Demo/C{:02}.cls", i), fmt::format("Class Demo.C{:02}\n{{\n}}\n", i));
  const std::string folder = dir.path() + "/Demo", link = dir.path() + "/Link";
  ASSERT_EQ(symlink(outside.path().c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE trades the two names in one step, so Demo exists at every moment, either as
  // the real folder or as the link. The loop watches `stop` and no stop token, so `stop` must be
  // set before the thread is joined, or the join would not return.
  std::jthread swapper([&] {
    while (!stop) renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int rounds = 0, roundsWriting = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // Runs for about four seconds and ends early as soon as one file has appeared outside, since the
  // test has then failed and further pulls would add nothing.
  while (std::chrono::steady_clock::now() < deadline && filesIn(outside.path()).empty()) {
    ++rounds;
    for (int i = 0; i < kClasses; ++i) {
      // The round's number goes into each class, so the server's text differs from what the last
      // pull wrote. Without that, later pulls would find everything unchanged and write nothing.
      server.StoreDocument("USER", fmt::format("Demo.C{:02}.cls", i),
                           {fmt::format("Class Demo.C{:02}", i), "{", fmt::format("// round {}", rounds), "}"});
    }
    ProcessResult pulled = runDocferry(server, dir.path(), {"-pull", "Demo.*.cls"});
    // Adds 1 for a pull that reports at least one file written. The exit status is not checked,
    // because a pull that meets the link in place of the folder may rightly refuse its documents.
    roundsWriting += pulled.out.find("✓ Pulled") != std::string::npos;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(filesIn(outside.path()), std::vector<std::string>{}) << "after " << rounds << " pulls";
  // Guards against an empty success: if every pull had been refused, nothing would have landed
  // outside either, and the check above would prove nothing.
  EXPECT_GT(roundsWriting, 0);  // the pulls did write, into the tree
}

TEST(PullEndToEnd, AReadFailureMidwayLeavesTheFilesAlreadyWrittenWholeAndExitsOne) {
  // Server information, the listing and the first batch are answered; the second batch's
  // connection is reset.
  FakeIris server(fakes::FakeIrisOptions{.resetAfterRequests = 3});
  TempDir dir;
  std::vector<std::string> names;
  // The three-digit numbers make the order by name the same as the order by number, so names[i] is
  // also the i-th document reported and the i-th file in the sorted list.
  for (int i = 0; i < 250; ++i) {
    std::string name = fmt::format("R{:03}", i);
    server.StoreDocument("USER", name + ".mac", {"ROUTINE " + name, "  quit " + std::to_string(i)});
    names.push_back(name);
  }
  ProcessResult pulled = runDocferry(server, dir.path(), {"-pull", "R*.mac"});
  EXPECT_EQ(pulled.status, 1) << pulled.err;
  std::string written;
  // Of the 250 documents the first batch brings 200, R000 to R199. These must all be reported as
  // written, and the other 50 only counted as not read.
  for (int i = 0; i < 200; ++i) written += "   ✓ Pulled [" + names[i] + ".mac] → " + names[i] + ".mac\n";
  EXPECT_TRUE(pulled.out.starts_with(head(dir.path(), 250) + written)) << pulled.out.substr(0, 600);
  EXPECT_TRUE(pulled.out.ends_with("\n📊 200 written (200 new), 0 unchanged, 0 left alone, 50 not read\n"));
  // Only the fixed start of the message is compared; the cause of the failure follows it, in words
  // this test does not settle.
  EXPECT_NE(pulled.err.find("💥 Error executing pipeline: reading the server's copies failed: "), std::string::npos)
      << pulled.err;
  std::vector<std::string> files = filesIn(dir.path());
  // This has to stop the test when the number is wrong, because the loop below reads 200 entries
  // of the list by index.
  ASSERT_EQ(files.size(), 200u);  // no temporary file left behind
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(files[i], names[i] + ".mac");
    // Comparing the full text of every file shows that the broken connection left none of them cut
    // short.
    EXPECT_EQ(readFile(dir.path() + "/" + files[i]), "ROUTINE " + names[i] + "\n  quit " + std::to_string(i) + "\n");
  }
}

// The plan takes the same decisions as a pull, places for new files included, but only prints
// them. The last two checks show that the tree was not touched.
TEST(PullEndToEnd, APlanOfAPullSaysWhatItWouldWriteWithTheDiffAndWritesNothing) {
  MixedTree t;
  t.server.StoreDocument("USER", "Demo.Added.cls", {"Class Demo.Added", "{", "}"});
  ProcessResult plan = runDocferry(t.server, t.dir.path(), {"-plan", "-diff", "-pull", "Crlf.mac,Demo.Added.cls"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  // In a pull's diff the local file is the old side and the server's copy the new one. Crlf.mac
  // shows just its changed line, so the different line ends do not count as a change, and a new
  // file is compared with /dev/null.
  EXPECT_EQ(plan.out, head(t.dir.path(), 2) +
                          "--- local/rtn/Crlf.mac\n+++ server/Crlf.mac\n@@ -1,2 +1,2 @@\n ROUTINE Crlf\n-  quit\n+  quit 1\n"
                          "--- /dev/null\n+++ server/Demo.Added.cls\n@@ -0,0 +1,3 @@\n+Class Demo.Added\n+{\n+}\n"
                          "\n📝 A pull would change folder " + t.dir.path() + ":\n"
                          "   ✏️  Changed [Crlf.mac] → rtn/Crlf.mac\n"
                          "   ➕ New [Demo.Added.cls] → src/Demo/Added.cls\n"
                          "\n🧾 Pull plan: 1 new, 1 changed, 0 unchanged, 0 left alone\n");
  EXPECT_EQ(readFile(t.dir.path() + "/rtn/Crlf.mac"), "ROUTINE Crlf\r\n  quit\r\n");
  // readFile gives nothing for a file that cannot be opened, so this says that Added.cls was not
  // created.
  EXPECT_FALSE(readFile(t.dir.path() + "/src/Demo/Added.cls"));
}

TEST(PullEndToEnd, OptionsThatCannotGoWithAPullAreOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // The refused combinations are a remote source, a dry run, a pattern that takes in everything,
  // and -pull-overwrite without a pull. No case names a server, as each has to be rejected from
  // the options alone.
  const std::vector<Case> cases = {
      {{"-gitlab-project", "g/p", "-pull", "Demo.*"},
       "-pull writes into a local folder (-dir); it cannot be used with -gitlab-project."},
      {{"-dir", ".", "-dry-run", "-pull", "Demo.*"},
       "-pull cannot be used with -dry-run: -plan -pull shows what a pull would write, changing nothing."},
      {{"-dir", ".", "-pull", "*"},
       "invalid value \"*\" for flag -pull: the pattern \"*\" matches any document; name the packages or routines "
       "this tree owns, for example -pull 'Demo.*.cls,Demo*.mac'"},
      {{"-dir", ".", "-pull-overwrite"}, "-pull-overwrite says how -pull treats local work: use it with -pull."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {DocferryBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = RunProcess(args);
    EXPECT_EQ(result.status, 2) << c.firstLine;
    // Compares up to the first line end only, so whatever the program prints after the reason is
    // not fixed here. Without a line end the whole text would be compared.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.firstLine);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace docferry::testing
