// -gitlab-archive through the built program against the fake GitLab and IRIS servers: the same
// documents, names and uploaded bodies as reading file by file, one request for the whole
// project, every kind of bad archive refused before anything is deployed, and the server's
// refusals and rate limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_gitlab_archive.h"
#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeGitLab;
using fakes::FakeIris;
using fakes::Reply;
using Fault = FakeGitLab::ArchiveFault;

constexpr const char* kToken = "glpat-archive-token";

// A project with nested folders, a BOM file with CRLF lines, a symbolic link, files that are
// not sources, an empty folder, a submodule, and sources outside src/.
void addProject(FakeGitLab& gitlab) {
  // Each entry is stored under ref v3, not the program's default of main, so a run finds them only
  // with -gitlab-ref v3, which runDocferry passes. Six of them are sources below src and one,
  // tools/Build.cls, lies outside it; the counts of 6 and 7 in the tests rest on this.
  gitlab.AddProject("42", "grp/app");
  gitlab.RequireToken(kToken);
  gitlab.AddFile("grp/app", "v3", "src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  gitlab.AddFile("grp/app", "v3", "src/Demo/Sub/Deep.cls", "Class Demo.Sub.Deep Extends %RegisteredObject\n{\n}\n");
  gitlab.AddFile("grp/app", "v3", "src/util.mac", "\xEF\xBB\xBFROUTINE util\r\n quit\r\n");
  gitlab.AddFile("grp/app", "v3", "src/Shared.INC", "#define X 1\n");
  // A link's content is the path it points to: alias.inc is uploaded as the 10 bytes Shared.INC,
  // not as the #define line of that file.
  gitlab.AddSymlink("grp/app", "v3", "src/alias.inc", "Shared.INC");
  gitlab.AddFile("grp/app", "v3", "src/notes.txt", "not a source\n");
  gitlab.AddFile("grp/app", "v3", "src/a-b.mac", " quit ; a\n");
  gitlab.AddTreeEntry("grp/app", "v3", "src/empty", "tree");
  gitlab.AddTreeEntry("grp/app", "v3", "src/vendor", "commit");
  gitlab.AddFile("grp/app", "v3", "tools/Build.cls", "Class Tools.Build\n{\n}\n");
}

// The token travels in the environment, so these runs also rely on the program reading
// GITLAB_TOKEN when -gitlab-token is absent.
ProcessResult runDocferry(const FakeGitLab& gitlab, const FakeIris& iris, std::vector<std::string> extra) {
  std::vector<std::string> args = {DocferryBinary(), "-gitlab-project", "grp/app", "-gitlab-ref", "v3",
                                   "-gitlab-url",    gitlab.url(),      "-endpoint", iris.url()};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProcess(args, std::map<std::string, std::string>{{"GITLAB_TOKEN", kToken}});
}

// The listing lines ("   • PATH  ➔  [IRIS Doc: NAME]"), sorted.
std::vector<std::string> listingOf(const std::string& out) {
  // Heading and progress lines are left out, and sorting makes this a comparison of content; the
  // order is checked in ListsInByteOrderAndFiltersBySubPathItself.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("   • ")) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every uploaded document's body, by request target.
std::map<std::string, std::string> uploadsOf(const FakeIris& iris) {
  // Keying by target makes the result independent of the order in which concurrent uploads arrive.
  // Two PUTs to one target leave the later body, so a repeated upload does not show here.
  std::map<std::string, std::string> bodies;
  for (const auto& request : iris.Requests())
    if (request.method == "PUT") bodies[request.target] = request.body;
  return bodies;
}

TEST(ArchiveEndToEnd, GivesTheSameDocumentsAsReadingFileByFile) {
  FakeGitLab gitlab;
  addProject(gitlab);
  for (const std::vector<std::string>& pathArgs : {std::vector<std::string>{"-gitlab-path", "src"},
                                                   std::vector<std::string>{}}) {
    SCOPED_TRACE(pathArgs.empty() ? "whole repository" : "-gitlab-path src");
    FakeIris fileByFileIris, archiveIris;
    ProcessResult fileByFile = runDocferry(gitlab, fileByFileIris, pathArgs);
    ASSERT_EQ(fileByFile.status, 0) << fileByFile.err;

    // Drops the requests of the file-by-file run, so that the count of one further down covers the
    // archive run alone.
    gitlab.ClearRequests();
    std::vector<std::string> args = pathArgs;
    args.push_back("-gitlab-archive");
    ProcessResult archive = runDocferry(gitlab, archiveIris, args);
    ASSERT_EQ(archive.status, 0) << archive.err;
    EXPECT_EQ(archive.err, "");

    EXPECT_EQ(listingOf(archive.out), listingOf(fileByFile.out));
    // Two empty listings would also be equal, so the count is pinned: the whole repository adds
    // tools/Build.cls to the six sources under src.
    EXPECT_EQ(listingOf(archive.out).size(), pathArgs.empty() ? 7u : 6u);
    EXPECT_EQ(uploadsOf(archiveIris), uploadsOf(fileByFileIris));
    // The comparison above would pass if both modes were wrong in the same way, so two bodies are
    // spelled out. The link holds its target's name, and util.mac has lost its byte order mark and
    // carriage returns.
    EXPECT_EQ(archiveIris.StoredDocument("USER", "alias.inc"), std::vector<std::string>{"Shared.INC"});
    EXPECT_EQ(archiveIris.StoredDocument("USER", "util.mac"), (std::vector<std::string>{"ROUTINE util", " quit"}));

    // One request for the whole project, with the token, the ref and the path.
    auto requests = gitlab.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The project path has to fit in one URL segment, so its slash is sent as %2F. Without
    // -gitlab-path the path parameter is left out altogether.
    EXPECT_EQ(requests[0].target, "/api/v4/projects/grp%2Fapp/repository/archive.tar.gz?sha=v3" +
                                      std::string(pathArgs.empty() ? "" : "&path=src"));
    EXPECT_EQ(requests[0].Header("private-token"), kToken);
    gitlab.ClearRequests();
  }
}

TEST(ArchiveEndToEnd, ListsInByteOrderAndFiltersBySubPathItself) {
  FakeGitLab gitlab;
  addProject(gitlab);
  gitlab.SetArchiveIgnoresPath(true);  // an old server: the whole repository comes back
  FakeIris iris;
  // The slash at the end of src/ must not stop the filter from matching. The reply also holds
  // tools/Build.cls, which has to be missing from the output.
  ProcessResult preview = runDocferry(gitlab, iris, {"-gitlab-archive", "-gitlab-path", "src/", "-dry-run", "-v"});
  ASSERT_EQ(preview.status, 0) << preview.err;
  // Byte order puts capitals before small letters, so Demo and Shared precede a-b, and a-b
  // precedes alias because '-' sorts below 'l'. The sizes are those of the raw entries, byte order
  // mark and carriage returns included.
  EXPECT_EQ(preview.out,
            "🦊 Fetching archive of GitLab Project: grp/app (ref: v3, path: src/)\n"
            "  📦 Unpacked src/Demo/App.cls (19 bytes)\n"
            "  📦 Unpacked src/Demo/Sub/Deep.cls (50 bytes)\n"
            "  📦 Unpacked src/Shared.INC (12 bytes)\n"
            "  📦 Unpacked src/a-b.mac (10 bytes)\n"
            "  📦 Unpacked src/alias.inc (10 bytes)\n"
            "  📦 Unpacked src/util.mac (24 bytes)\n"
            "🔍 Discovered 6 file(s) for upload:\n"
            "   • src/Demo/App.cls  ➔  [IRIS Doc: Demo.App.cls]\n"
            "   • src/Demo/Sub/Deep.cls  ➔  [IRIS Doc: Demo.Sub.Deep.cls]\n"
            "   • src/Shared.INC  ➔  [IRIS Doc: Shared.INC]\n"
            "   • src/a-b.mac  ➔  [IRIS Doc: a-b.mac]\n"
            "   • src/alias.inc  ➔  [IRIS Doc: alias.inc]\n"
            "   • src/util.mac  ➔  [IRIS Doc: util.mac]\n"
            "\n"
            "🚀 Dry-run enabled. Skipping upload and compilation.\n");
  EXPECT_TRUE(iris.Requests().empty());
}

TEST(ArchiveEndToEnd, BadArchivesAreRefusedAndNothingIsDeployed) {
  struct Case {
    Fault fault;
    std::string expected;  // what the error says after "failed to fetch GitLab archive: "
  };
  // Each text is matched as a prefix. Two stop after app-v3-, where the rest of the folder's name
  // follows, and the truncated case stops at the colon, leaving the exact cause open.
  const std::vector<Case> cases = {
      {Fault::AbsolutePath, "the archive holds an entry with an absolute path: \"/etc/Evil.cls\""},
      {Fault::DotDotPath, "the archive holds an entry with a \"..\" component: \"app-v3-"},
      {Fault::OutsideTopFolder, "the archive holds an entry outside its top-level folder \"app-v3-"},
      {Fault::Truncated, "the archive is damaged or cut short: "},
      {Fault::DamagedHeader, "the archive is damaged or cut short: Damaged tar archive"},
      {Fault::SizeBelowData, "the archive is damaged or cut short: Damaged tar archive"},
      {Fault::HugeEntry, "the archive entry \"tools/Build.cls\" is larger than the limit of 256 MB per file"},
  };
  FakeGitLab gitlab;
  addProject(gitlab);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Replaces the fault of the case before on the shared GitLab fake. The IRIS fake is new for
    // each case, so an upload counts against the case that caused it.
    gitlab.SetArchiveFault(c.fault);
    FakeIris iris;
    ProcessResult result = runDocferry(gitlab, iris, {"-gitlab-archive"});
    EXPECT_EQ(result.status, 1);
    const std::string prefix = "\n💥 Error executing pipeline: failed to fetch GitLab archive: ";
    EXPECT_TRUE(result.err.starts_with(prefix + c.expected)) << result.err;
    // The listing must be absent too: sources unpacked before the bad entry may not be presented
    // as a partial result.
    EXPECT_EQ(result.out.find("Discovered"), std::string::npos) << result.out;
    EXPECT_TRUE(iris.Requests().empty());
  }
}

TEST(ArchiveEndToEnd, RefusalsSayToReadFileByFileAndRateLimitsAreWaitedOut) {
  FakeGitLab gitlab;
  addProject(gitlab);
  FakeIris iris;
  const std::string hint = " (run without -gitlab-archive to read the project file by file)\n";

  ProcessResult unauthorized = RunProcess({DocferryBinary(), "-gitlab-project", "grp/app", "-gitlab-url", gitlab.url(),
                                           "-gitlab-token", "wrong-token", "-endpoint", iris.url(), "-gitlab-archive"});
  EXPECT_EQ(unauthorized.status, 1);
  EXPECT_EQ(unauthorized.err, "\n💥 Error executing pipeline: failed to fetch GitLab archive: GitLab API archive "
                              "error (HTTP 401): {\"message\":\"401 Unauthorized\"}" + hint);

  // The token is right and the project unknown, so the request gets past the token check and the
  // 404 comes back.
  ProcessResult notFound = RunProcess({DocferryBinary(), "-gitlab-project", "grp/none", "-gitlab-url", gitlab.url(),
                                       "-endpoint", iris.url(), "-gitlab-archive"},
                                      std::map<std::string, std::string>{{"GITLAB_TOKEN", kToken}});
  EXPECT_EQ(notFound.status, 1);
  EXPECT_EQ(notFound.err, "\n💥 Error executing pipeline: failed to fetch GitLab archive: GitLab API archive "
                          "error (HTTP 404): {\"message\":\"404 Project Not Found\"}" + hint);
  EXPECT_TRUE(iris.Requests().empty());

  gitlab.ClearRequests();
  // The first request gets this 429 and the next one the normal archive, hence two requests in
  // all. No -retries is passed, so waiting and asking again do not depend on that flag.
  gitlab.QueueArchiveReplies({Reply{.status = 429,
                                    .body = R"({"message":"Too many requests"})",
                                    .headers = {{"Retry-After", "1"}}}});
  ProcessResult limited = runDocferry(gitlab, iris, {"-gitlab-archive", "-dry-run"});
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_NE(limited.err.find("429"), std::string::npos) << limited.err;  // the wait is told
  EXPECT_NE(limited.out.find("🔍 Discovered 7 file(s) for upload:\n"), std::string::npos);
  EXPECT_EQ(gitlab.Requests().size(), 2u);

  // A transfer that breaks off once the archive has started to arrive is not sent again, even
  // with retries: what was unpacked cannot be taken back.
  std::vector<fakes::TarEntry> entries{{"app-v3-0/", fakes::TarEntry::Kind::Folder, ""}};
  for (int i = 0; i < 40; ++i)
    entries.push_back({"app-v3-0/R" + std::to_string(i) + ".mac", fakes::TarEntry::Kind::File,
                       "ROUTINE R" + std::to_string(i) + "\n" + std::string(2000, static_cast<char>('a' + i % 26))});
  gitlab.ClearRequests();
  gitlab.QueueArchiveReplies(
      {Reply{.body = fakes::Gzip(fakes::WriteTar(entries, std::string(40, '0'))), .closeMidBody = true}});
  // Two retries would allow three requests; the single request counted below shows that neither
  // was used.
  ProcessResult broken = runDocferry(gitlab, iris, {"-gitlab-archive", "-retries", "2"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("\n💥 Error executing pipeline: failed to fetch GitLab archive: failed to read the "
                                     "repository archive: GET "))
      << broken.err;
  EXPECT_EQ(gitlab.Requests().size(), 1u);
  // One IRIS fake served all four runs of this test, so this also covers the dry run and the
  // broken transfer.
  EXPECT_TRUE(iris.Requests().empty());
}

TEST(ArchiveEndToEnd, OnlyForGitLabProjects) {
  TempDir dir;
  // The folder exists, so the clash of the two sources is what is refused. It counts as an option
  // error, with status 2 and the usage text after the message.
  ProcessResult result = RunProcess({DocferryBinary(), "-dir", dir.path(), "-gitlab-archive", "-dry-run"});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.err.starts_with(
      "flag -gitlab-archive reads a GitLab project and cannot be used with -dir: drop one of them\n"
      "docferry v1.0.0 - "))
      << result.err;
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace docferry::testing
