// -web-app through the built program against the stand-in IRIS server: the option's errors, a
// tree of classes, routines and a web application deployed in one run (text, every byte value,
// sizes around a piece's boundary, names a URL must escape), the check of the namespace's web
// applications, a redeploy that sends nothing, and a pull that gives every file back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;

const std::string kConnected =
    "✅ Connected to InterSystems IRIS: IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 "
    "2024 16:01:42 EDT (Namespace: USER)\n";

// Runs the built program with a fixed directory, server, password and concurrency, then the
// caller's options after them. Nothing is asserted here: status, stdout and stderr go back in the
// ProcessResult, so each test has to check the status itself.
ProcessResult runDocferry(const FakeIris& server, const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {DocferryBinary(), "-dir", dir, "-endpoint", server.url(), "-pass", "pw",
                                   "-concurrency", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProcess(args);
}

// Gives the text up to the first line break, without the break. If there is none, find returns
// npos and substr hands back the whole text, so an empty stderr yields an empty string instead of
// throwing.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Bytes 0-255 repeated up to `size`.
std::string everyByte(size_t size, size_t shift = 0) {
  std::string bytes(size, '\0');
  // The shift moves the starting value, so files of similar size still differ from their first
  // byte: with shift 7 the bytes run 7, 8, ... 255, 0, 1. Contents swapped between two files would
  // therefore show up in a comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + shift) % 256);
  return bytes;
}

// Each case expects exit status 2, an exact first line on stderr and an empty stdout. The runs are
// dry and name no endpoint, so the messages must come from checking the options alone.
TEST(WebAppEndToEnd, BadValuesAreOptionErrors) {
  TempDir dir;
  // Gives the tree one valid source, so that the accepted command line at the end of this test has
  // something to list and can exit 0.
  dir.WriteFile("A.mac", "ROUTINE A\n");
  const std::string prefix = "invalid value ";
  struct Case {
    // Each value is passed under a -web-app flag of its own. A value with a comma stays one
    // argument and exercises the list syntax instead.
    std::vector<std::string> values;
    std::string message;
  };
  // The message quotes the entry at fault, not always the full argument: "/csp/a=x,/CSP/A=y" is
  // reported as "/CSP/A=y". That case also shows that application names are compared without
  // regard to letter case, and "./web/" against "web" shows that folders are compared after being
  // normalized.
  const std::vector<Case> cases = {
      {{"csp/user"}, "\"csp/user\" for flag -web-app: a web application's path starts with \"/\": write /csp/user"},
      {{"/csp/user/"}, "\"/csp/user/\" for flag -web-app: a web application's path has no \"/\" at its end: write "
                       "/csp/user"},
      {{"/csp//user"}, "\"/csp//user\" for flag -web-app: a web application's path has no empty, \".\" or \"..\" "
                       "part: write it as the server names it, such as /csp/user"},
      {{"/csp/../x"}, "\"/csp/../x\" for flag -web-app: a web application's path has no empty, \".\" or \"..\" "
                      "part: write it as the server names it, such as /csp/user"},
      {{"/csp/*"}, "\"/csp/*\" for flag -web-app: name one web application by its path, such as /csp/user, not a "
                   "pattern"},
      {{"/csp/user="}, "\"/csp/user=\" for flag -web-app: name the folder that holds the application's files after "
                       "\"=\", or . for the whole tree"},
      {{"/csp/user=../up"}, "\"/csp/user=../up\" for flag -web-app: the folder \"../up\" is not below the tree; name "
                            "a folder inside -dir (or -gitlab-path), such as csp/user"},
      {{"/csp/user=/srv/web"}, "\"/csp/user=/srv/web\" for flag -web-app: the folder \"/srv/web\" is not below the "
                               "tree; name a folder inside -dir (or -gitlab-path), such as csp/user"},
      {{"/csp/a=web", "/csp/b=./web/"}, "\"/csp/b=./web/\" for flag -web-app: /csp/a and /csp/b would share the "
                                        "folder \"web\": give each web application a folder of its own with "
                                        "APP=FOLDER"},
      {{"/csp/a=x,/CSP/A=y"}, "\"/CSP/A=y\" for flag -web-app: /csp/a is named twice, with two folders: give each "
                              "web application once"},
      {{"/csp/a,"}, "\"/csp/a,\" for flag -web-app: name web applications as a comma-separated list, such as "
                    "/csp/user,/csp/app=web"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {DocferryBinary(), "-dir", dir.path(), "-dry-run"};
    // Two values become two flags, as in -web-app /csp/a=web -web-app /csp/b=./web/, so the clash
    // over a shared folder has to be found across flags and not just inside one list.
    for (const std::string& value : c.values) {
      args.push_back("-web-app");
      args.push_back(value);
    }
    ProcessResult run = RunProcess(args);
    EXPECT_EQ(run.status, 2) << c.message;
    // Just the first line is compared, so text that follows the error on stderr can change without
    // breaking these cases.
    EXPECT_EQ(firstLine(run.err), prefix + c.message);
    EXPECT_EQ(run.out, "");
  }
  // The same application twice alike is one application.
  ProcessResult twice =
      RunProcess({DocferryBinary(), "-dir", dir.path(), "-dry-run", "-web-app", "/csp/user", "-web-app", "/csp/user"});
  // The application here names no folder and the tree holds no web files; the dry run must still
  // succeed.
  EXPECT_EQ(twice.status, 0) << twice.err;
}

TEST(WebAppEndToEnd, WithoutTheOptionWebFilesArePassedOverAsBefore) {
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  dir.WriteFile("csp/user/app.js", "let a = 1;\n");
  ProcessResult run = RunProcess({DocferryBinary(), "-dir", dir.path(), "-dry-run"});
  EXPECT_EQ(run.status, 0);
  // The whole of stdout is compared, so a mention of app.js anywhere in it, or a count other than
  // 1, fails the test.
  EXPECT_EQ(run.out, "📁 Scanning local directory: " + dir.path() +
                         "\n🔍 Discovered 1 file(s) for upload:\n"
                         "   • A.mac  ➔  [IRIS Doc: A.mac]\n"
                         "\n🚀 Dry-run enabled. Skipping upload and compilation.\n");
}

// A large binary file is read once, and its base64 goes out piece by piece as it is sent: under an
// address-space limit that leaves room for the file once and not twice, a 64 MB file deploys
// whole.
TEST(WebAppEndToEnd, ALargeBinaryFileIsNotHeldTwice) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  // 64 << 20 is 67108864 bytes, whose base64 is 89478488 characters, about 85 MB. Either a second
  // copy or the full encoding is thus large enough to cross the limit chosen below.
  constexpr size_t kBytes = size_t{64} << 20;
  // Measured: a run needs about 145 MB of address space with the file held once; the file held a
  // second time, or its base64 whole, needs more than 205 MB.
  constexpr size_t kRunAddressSpaceMb = 180;
  FakeIris server;
  TempDir dir;
  const std::string bytes = everyByte(kBytes, 1);
  dir.WriteFile("web/big.bin", bytes);
  const std::vector<std::string> args = {DocferryBinary(), "-dir", dir.path(), "-endpoint", server.url(),
                                         "-pass", "pw", "-web-app", "/csp/user=web", "-q"};
  // The limit wraps the command being run. The test process keeps its own copy of the bytes
  // outside it, so that copy does not count toward the 180 MB.
  ProcessResult run = RunProcess(UnderAddressSpaceLimit(kRunAddressSpaceMb, args));
  EXPECT_EQ(run.status, 0) << run.err;
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would try to print both 64 MB strings on
  // a mismatch.
  EXPECT_TRUE(server.StoredBytes("USER", "/csp/user/big.bin") == bytes);
}

// A tree with code and one web application holding text, binary and page files.
struct WebTree {
  FakeIris server;
  TempDir dir;
  std::map<std::string, std::string> binaries;  // path below the tree -> bytes
  // 24573 is 3 * 8191, so a full piece encodes to 32764 base64 characters with no padding. The
  // files below sit one byte under it, exactly on it, one byte over it, and at 49148 bytes, which
  // is two full pieces and 2 bytes more.
  static constexpr size_t kPiece = 24573;

  WebTree() {
    dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
    dir.WriteFile("rtn/util.mac", "ROUTINE util\n  quit\n");
    dir.WriteFile("web/index.csp", "<html><body>#(1+1)#</body></html>\n");
    dir.WriteFile("web/js/app.js", "console.log(\"é\");\n");
    dir.WriteFile("web/css/site.css", "body { margin: 0 }\n");
    dir.WriteFile("web/empty.txt", "");
    dir.WriteFile("web/static/Old.cls", "not a class at all\n");
    dir.WriteFile("web/bom.html", "\xEF\xBB\xBF<p>marked</p>\n");  // a byte-order mark: goes as bytes
    binaries["web/img/all.png"] = everyByte(256);
    binaries["web/img/below.bin"] = everyByte(kPiece - 1, 7);
    binaries["web/img/at.bin"] = everyByte(kPiece, 3);
    binaries["web/img/above.bin"] = everyByte(kPiece + 1, 5);
    binaries["web/img/two.bin"] = everyByte(2 * kPiece + 2, 11);
    // The explicit length is needed: built from the bare literal, the string would stop at the
    // leading zero byte and be empty.
    binaries["web/files/a b#c?d%e é.dat"] = std::string("\x00\x01\xff", 3);
    binaries["web/bom.html"] = "\xEF\xBB\xBF<p>marked</p>\n";
    // Writes the files whose bytes the tests compare later. Adding an entry to the map is enough
    // to have it deployed, checked on the server and checked again after the pull; its path must
    // start with "web/".
    for (const auto& [path, bytes] : binaries) dir.WriteFile(path, bytes);
  }
  std::vector<std::string> deploy(std::vector<std::string> extra = {}) const {
    // Puts the option in front of the caller's extras. The folder "web" is relative to the tree
    // and is replaced by the application's path, so web/js/app.js becomes /csp/user/js/app.js.
    extra.insert(extra.begin(), {"-web-app", "/csp/user=web"});
    return extra;
  }
};

// The steps build on each other: the first deploy fills the server, the second run is measured
// against that state, and the pull reads the same documents back. Reordering them would change
// what the later checks mean.
TEST(WebAppEndToEnd, ATreeOfCodeAndWebFilesDeploysInOneRunByteForByte) {
  WebTree tree;
  TempDir reports;
  ProcessResult run = runDocferry(tree.server, tree.dir.path(),
                                  tree.deploy({"-v", "-report", reports.path() + "/r.json", "-junit",
                                               reports.path() + "/j.xml"}));
  // A fatal assertion, since the checks that follow read the reports and documents this run should
  // have produced.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The reports name web documents like the rest.
  const std::string report = ReadWholeFile(reports.path() + "/r.json");
  EXPECT_NE(report.find("\"/csp/user/img/all.png\""), std::string::npos) << report;
  const std::string junit = ReadWholeFile(reports.path() + "/j.xml");
  EXPECT_NE(junit.find(R"(name="/csp/user/js/app.js")"), std::string::npos) << junit;
  EXPECT_NE(run.out.find("   • web/js/app.js  ➔  [IRIS Doc: /csp/user/js/app.js]\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("ℹ️  web/static/Old.cls is a file of web application /csp/user: it deploys as "
                         "/csp/user/static/Old.cls, not as a source\n"),
            std::string::npos)
      << run.err;

  for (const auto& [path, bytes] : tree.binaries) {
    // substr(4) drops the leading "web/": web/img/all.png is looked up as /csp/user/img/all.png.
    const std::string name = "/csp/user/" + path.substr(4);
    EXPECT_EQ(tree.server.StoredBytes("USER", name), bytes) << name;
  }
  // Text is stored as lines. The file's final line break ends the last line and does not add an
  // empty one after it.
  EXPECT_EQ(tree.server.StoredDocument("USER", "/csp/user/js/app.js"), (std::vector<std::string>{"console.log(\"é\");"}));
  // An empty text file is still stored, as a document with one empty line, so it must not be
  // skipped or treated as missing.
  EXPECT_EQ(tree.server.StoredDocument("USER", "/csp/user/empty.txt"), (std::vector<std::string>{""}));
  // .cls is no text type of the web: it goes as bytes, whatever it holds.
  EXPECT_EQ(tree.server.StoredBytes("USER", "/csp/user/static/Old.cls"), "not a class at all\n");
  EXPECT_EQ(tree.server.StoredDocument("USER", "Demo.App.cls"), (std::vector<std::string>{"Class Demo.App", "{", "}"}));

  // Pages and code compile; static files never reach the compile.
  std::vector<std::string> compiled = tree.server.LastCompiledDocuments();
  // Sorted so that the check does not depend on the order in which documents were handed to the
  // compile. "/" sorts before the capital "D", and that before the small "u", which gives the
  // order expected below.
  std::sort(compiled.begin(), compiled.end());
  EXPECT_EQ(compiled, (std::vector<std::string>{"/csp/user/index.csp", "Demo.App.cls", "util.mac"}));

  // A name with characters a URL escapes travels with each segment escaped, its "/" kept.
  bool escaped = false;
  // Searches the recorded requests for the exact encoded path. The "é" counts as its two UTF-8
  // bytes, %C3%A9, and the literal "%" must become %25 or the server would read "%e " as an
  // escape.
  for (const fakes::RecordedRequest& request : tree.server.Requests())
    escaped = escaped || request.path == "/api/atelier/v1/USER/doc/csp/user/files/a%20b%23c%3Fd%25e%20%C3%A9.dat";
  EXPECT_TRUE(escaped);

  // A second deploy finds everything as it is and sends nothing.
  const size_t before = tree.server.Requests().size();
  ProcessResult again = runDocferry(tree.server, tree.dir.path(), tree.deploy({"-skip-unchanged"}));
  EXPECT_EQ(again.status, 0) << again.err;
  size_t puts = 0, compiles = 0;
  std::vector<fakes::RecordedRequest> requests = tree.server.Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    // The comparison adds 1 or 0. Requests that merely read from the server are allowed; uploads
    // and both ways of starting a compile are counted and must stay at zero.
    puts += requests[i].method == "PUT";
    compiles += requests[i].path.ends_with("/action/compile") || requests[i].path.ends_with("/work");
  }
  EXPECT_EQ(puts, 0u);
  EXPECT_EQ(compiles, 0u);

  // A pull into an empty folder gives every web file back: binaries byte for byte, text as read.
  TempDir empty;
  ProcessResult pulled =
      runDocferry(tree.server, empty.path(), {"-web-app", "/csp/user=web", "-pull", "/csp/user/*"});
  EXPECT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  // The pull uses the same application and folder mapping in reverse, so each file has to return
  // to its original path below the new folder.
  for (const auto& [path, bytes] : tree.binaries) EXPECT_EQ(ReadWholeFile(empty.path() + "/" + path), bytes) << path;
  // The stored lines carry no line breaks, so the pull has to add the one at the end of the file.
  EXPECT_EQ(ReadWholeFile(empty.path() + "/web/js/app.js"), "console.log(\"é\");\n");
  EXPECT_EQ(ReadWholeFile(empty.path() + "/web/index.csp"), "<html><body>#(1+1)#</body></html>\n");
}

// An application known to be missing stops the run with status 1 before anything is uploaded, also
// under -plan. When the server's list cannot be had, the run warns and carries on.
TEST(WebAppEndToEnd, TheNamespaceMustHaveTheApplicationUnlessTheServerCannotTell) {
  struct Case {
    bool route;
    std::vector<std::string> extra;
    int status;
    std::string errHas;
  };
  // The first case mixes a valid application with a missing one: a.js under /csp/user must not be
  // sent either, so the check has to cover the full list before the first upload.
  const std::vector<Case> cases = {
      {true, {"-web-app", "/csp/user=web,/csp/other=o"}, 1,
       "web application /csp/other does not exist in namespace 'USER', whose web applications are: /csp/user; "
       "create it on the server, or correct -web-app"},
      {true, {"-plan", "-web-app", "/csp/other=web"}, 1, "web application /csp/other does not exist"},
      {false, {"-web-app", "/csp/user=web"}, 0,
       "⚠️  The server did not say which web applications namespace 'USER' has ("},
  };
  for (const Case& c : cases) {
    fakes::FakeIrisOptions options;
    // With false, the fake server does not offer the list of web applications, which leads to the
    // warning case.
    options.webAppsRoute = c.route;
    FakeIris server(options);
    TempDir dir;
    dir.WriteFile("web/a.js", "x\n");
    dir.WriteFile("o/b.js", "y\n");
    ProcessResult run = runDocferry(server, dir.path(), c.extra);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
    size_t puts = 0;
    for (const fakes::RecordedRequest& request : server.Requests()) puts += request.method == "PUT";
    // The successful case maps just the folder "web", so a.js is the single upload and o/b.js
    // stays behind. Failed and planned cases must leave no PUT at all.
    EXPECT_EQ(puts, c.status == 0 ? 1u : 0u);
  }
}

// Three runs share one server: a plan that must change nothing, a prune without -web-app that must
// leave the web documents alone, and a real deploy. The last run relies on old.js having survived
// the first two.
TEST(WebAppEndToEnd, PlanDiffAndPruneSeeWebNamesOnlyWithTheOption) {
  FakeIris server;
  TempDir dir;
  dir.WriteFile("web/img/all.png", everyByte(256));
  dir.WriteFile("web/a.js", "let a = 2;\n");
  // Three bytes, "old", which is where the "server: 3 bytes" in the expected diff line comes from.
  server.StoreBinaryDocument("USER", "/csp/user/img/all.png", "old");
  server.StoreDocument("USER", "/csp/user/a.js", {"let a = 1;"});
  server.StoreDocument("USER", "/csp/user/old.js", {"gone"});

  ProcessResult plan = runDocferry(server, dir.path(),
                                   {"-plan", "-diff", "-web-app", "/csp/user=web", "-prune", "/csp/user/*"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  // The double slash is the "server/" label followed by a document name that itself begins with
  // "/".
  EXPECT_NE(plan.out.find("Binary files server//csp/user/img/all.png and local/web/img/all.png differ (server: 3 "
                          "bytes, local: 256 bytes)\n"),
            std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("+let a = 2;\n"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("   🗑️  Delete [/csp/user/old.js]\n"), std::string::npos) << plan.out;
  // The two changed documents are all.png and a.js, which differ from the stored copies; old.js
  // has no local file and matches the prune pattern, so it is the one to delete.
  EXPECT_NE(plan.out.find("🧾 Plan: 0 new, 2 changed, 0 unchanged, 1 to delete"), std::string::npos) << plan.out;

  // Without -web-app no web name is the tree's: the prune leaves them all alone.
  ProcessResult codeOnly = runDocferry(server, dir.path(), {"-prune", "/csp/user/*", "-compile=false"});
  EXPECT_EQ(server.StoredDocument("USER", "/csp/user/old.js"), (std::vector<std::string>{"gone"})) << codeOnly.out;

  ProcessResult deploy = runDocferry(server, dir.path(), {"-web-app", "/csp/user=web", "-prune", "/csp/user/*"});
  EXPECT_EQ(deploy.status, 0) << deploy.out << deploy.err;
  EXPECT_EQ(server.StoredDocument("USER", "/csp/user/old.js"), std::nullopt);
  EXPECT_EQ(server.StoredBytes("USER", "/csp/user/img/all.png"), everyByte(256));
  // Only static files changed: nothing to compile.
  for (const fakes::RecordedRequest& request : server.Requests())
    EXPECT_FALSE(request.path.ends_with("/action/compile") || request.path.ends_with("/work")) << request.path;
}

TEST(WebAppEndToEnd, PullRefusesNamesThatWouldLeaveTheFolder) {
  FakeIris server;
  TempDir dir;
  server.StoreDocument("USER", "/csp/user/ok.js", {"ok"});
  // Mapped to the folder "web", this name becomes web/a/../../escape.js, which resolves to
  // escape.js beside "web" and so outside the application's folder.
  server.StoreDocument("USER", "/csp/user/a/../../escape.js", {"bad"});
  ProcessResult pulled = runDocferry(server, dir.path(), {"-web-app", "/csp/user=web", "-pull", "/csp/user/*"});
  EXPECT_NE(pulled.out.find("/csp/user/a/../../escape.js"), std::string::npos) << pulled.out;
  // A refused name does not cost the others: the harmless document from the same pull is still
  // written.
  EXPECT_EQ(ReadWholeFile(dir.path() + "/web/ok.js"), "ok\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escape.js"));
  // Also rules out a name that was shortened to fit inside the folder instead of being refused.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/web/escape.js"));
}

// Runs the same repository through both ways of fetching it and expects identical documents on the
// server from each.
TEST(WebAppEndToEnd, GitLabFilesAndArchiveDeployTheSameWebFiles) {
  fakes::FakeGitLab gitlab;
  gitlab.AddProject("42", "grp/app");
  // 3 * 24573 + 10 is 73729 bytes: three full pieces and a short one, whose last group holds a
  // single byte and so needs base64 padding.
  const std::string binary = everyByte(3 * 24573 + 10, 1);
  gitlab.AddFile("grp/app", "main", "src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  gitlab.AddFile("grp/app", "main", "src/web/js/app.js", "let x;\n");
  gitlab.AddFile("grp/app", "main", "src/web/img/big.bin", binary);
  // Lies in a folder called "web" at the repository's root. With -gitlab-path src the
  // application's folder means src/web, so this file must not be taken for one of its files.
  gitlab.AddFile("grp/app", "main", "web/outside.js", "not below -gitlab-path\n");
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "file by file");
    // A new server for each round, so documents stored by the file-by-file run cannot make the
    // archive run pass.
    FakeIris iris;
    std::vector<std::string> args = {DocferryBinary(), "-gitlab-project", "grp/app", "-gitlab-ref", "main",
                                     "-gitlab-path", "src", "-gitlab-url", gitlab.url(), "-endpoint", iris.url(),
                                     "-pass", "pw", "-web-app", "/csp/user=web"};
    if (archive) args.push_back("-gitlab-archive");
    ProcessResult run = RunProcess(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The listing shows the path from the repository's root, "src" included, while the document's
    // name starts counting below src/web.
    EXPECT_NE(run.out.find("   • src/web/img/big.bin  ➔  [IRIS Doc: /csp/user/img/big.bin]\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(iris.StoredBytes("USER", "/csp/user/img/big.bin"), binary);
    EXPECT_EQ(iris.StoredDocument("USER", "/csp/user/js/app.js"), (std::vector<std::string>{"let x;"}));
    EXPECT_EQ(iris.StoredDocument("USER", "/csp/user/outside.js"), std::nullopt);
  }
}

TEST(WebAppEndToEnd, EveryTargetGetsTheWebFilesOfTheDefaults) {
  FakeIris first, second;
  TempDir dir;
  dir.WriteFile("src/web/a.js", "a\n");
  dir.WriteFile("src/A.mac", "ROUTINE A\n");
  // The folder in web_app is relative to dir, so "web" here means src/web. The targets set nothing
  // but their endpoints and take the rest from the defaults.
  dir.WriteFile("docferry.toml", "[defaults]\ndir = \"src\"\nweb_app = \"/csp/user=web\"\npassword_env = \"DOCFERRY_WEB_PW\"\n\n"
                                 "[targets.one]\nendpoint = \"" + first.url() + "/api/atelier\"\n\n"
                                 "[targets.two]\nendpoint = \"" + second.url() + "/api/atelier\"\n");
  ProcessOptions options;
  // The command line names no configuration file and dir is a relative path, so the program has to
  // start in the folder that holds both docferry.toml and src.
  options.workingDir = dir.path();
  // Supplies the password under the variable named by password_env, as no -pass is given.
  options.envChanges = {{"DOCFERRY_WEB_PW", "pw"}};
  ProcessResult run = RunProcess({DocferryBinary(), "-target", "one,two"}, options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(first.StoredDocument("USER", "/csp/user/a.js"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(second.StoredDocument("USER", "/csp/user/a.js"), (std::vector<std::string>{"a"}));

  // A target of its own may not choose other web applications: the sources are read once.
  dir.WriteFile("docferry.toml", "[targets.one]\nendpoint = \"" + first.url() + "/api/atelier\"\nweb_app = \"/csp/x\"\n");
  ProcessResult refused = RunProcess({DocferryBinary(), "-target", "one"}, options);
  // Refused with the same status 2 as a bad option value. The ":3" in the message is the line of
  // web_app in the rewritten file, after the table header and the endpoint.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "❌ Error: docferry.toml:3: key \"web_app\" in [targets.one] cannot differ between targets: it "
                         "applies to the whole run, whose sources are read once for every target; put it in [defaults]\n");
}

}  // namespace
}  // namespace docferry::testing
