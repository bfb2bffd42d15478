// Runs that take their sources from the fake GitLab server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <set>
#include <sstream>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "pipeline/pipeline.h"
#include "test_support.h"

namespace docferry::pipeline {
namespace {

using fakes::FakeGitLab;
using fakes::FakeIris;

PipelineConfig gitlabConfig(const FakeGitLab& gitlab, const FakeIris& iris) {
  PipelineConfig c;
  c.AtelierClient = atelier::NewClient(iris.url(), "", "");
  c.GitLabClient = gitlab::NewClient(gitlab.url(), "tok");
  c.GitLabProject = "grp/app";
  c.GitLabRef = "main";
  c.DryRun = true;
  return c;
}

size_t downloadsSeen(const FakeGitLab& gitlab) {
  size_t count = 0;
  for (const auto& r : gitlab.Requests()) count += r.path.find("/repository/files/") != std::string::npos;
  return count;
}

TEST(GitLabStage, SelectsBlobsWithSupportedExtensionsAndNamesThemLikeALocalScan) {
  FakeGitLab gitlab;
  FakeIris iris;
  gitlab.AddProject("7", "grp/app");
  gitlab.AddFile("grp/app", "main", "src/cls/Legacy/Old.CLS", "/// doc\nClass Demo.Main Extends %RegisteredObject\n{\n}\n");
  gitlab.AddFile("grp/app", "main", "src/cls/Demo/NoDecl.cls", "x\r\ny");
  gitlab.AddFile("grp/app", "main", "src/dfi/Sales/Board.dfi", "<d/>");
  gitlab.AddFile("grp/app", "main", "README.md", "# app");
  gitlab.AddTreeEntry("grp/app", "main", "vendor/lib.mac", "commit");

  std::ostringstream out;
  ui::Printer printer(out, out);
  PipelineConfig c = gitlabConfig(gitlab, iris);
  c.Verbose = true;
  RunOutcome outcome = NewPipeline(std::move(c))->Run(printer);
  ASSERT_FALSE(outcome.Error) << outcome.Error->message();
  EXPECT_EQ(out.str(),
            "🦊 Fetching file tree from GitLab Project: grp/app (ref: main, path: )\n"
            "  📥 Downloading src/cls/Demo/NoDecl.cls...\n"
            "  📥 Downloading src/cls/Legacy/Old.CLS...\n"
            "  📥 Downloading src/dfi/Sales/Board.dfi...\n"
            "🔍 Discovered 3 file(s) for upload:\n"
            "   • src/cls/Demo/NoDecl.cls  ➔  [IRIS Doc: cls.Demo.NoDecl.cls]\n"
            "   • src/cls/Legacy/Old.CLS  ➔  [IRIS Doc: Demo.Main.cls]\n"
            "   • src/dfi/Sales/Board.dfi  ➔  [IRIS Doc: Sales-Board.dfi]\n"
            "\n"
            "🚀 Dry-run enabled. Skipping upload and compilation.\n");
  const auto& files = outcome.Result->ScannedFiles;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].RawBytes, "x\r\ny");
  EXPECT_EQ(files[0].Lines(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(files[1].Category, "CLS");
  EXPECT_EQ(downloadsSeen(gitlab), 3u);
  EXPECT_TRUE(iris.Requests().empty());  // a dry run never reaches the IRIS server
}

// One download at a time, as with -concurrency 1.
TEST(GitLabStage, OneFailedDownloadEndsTheRunBeforeAnythingIsListed) {
  FakeGitLab gitlab;
  FakeIris iris;
  gitlab.AddProject("7", "grp/app");
  for (int i = 0; i < 10; ++i) gitlab.AddFile("grp/app", "main", "r/R" + std::to_string(i) + ".mac", "x\n");
  gitlab.FailFile("r/R4.mac", 404, R"({"message":"404 File Not Found"})");

  std::ostringstream out;
  ui::Printer printer(out, out);
  PipelineConfig c = gitlabConfig(gitlab, iris);
  c.DryRun = false;
  c.Concurrency = 1;
  RunOutcome outcome = NewPipeline(std::move(c))->Run(printer);
  EXPECT_FALSE(outcome.Result);
  ASSERT_TRUE(outcome.Error);
  EXPECT_EQ(outcome.Error->message(),
            "failed to download GitLab file r/R4.mac: GitLab API raw file error (HTTP 404): "
            R"({"message":"404 File Not Found"})");
  EXPECT_EQ(downloadsSeen(gitlab), 5u);  // four downloaded, the fifth failed, five never asked for
  EXPECT_EQ(out.str(), "🦊 Fetching file tree from GitLab Project: grp/app (ref: main, path: )\n");
  EXPECT_TRUE(iris.Requests().empty());
}

// Downloads run four at a time and finish in any order; the output and the list keep the
// tree's order, and never more than four downloads are in progress.
TEST(GitLabStage, ParallelDownloadsKeepTheTreeOrder) {
  FakeGitLab gitlab;
  FakeIris iris;
  gitlab.AddProject("7", "grp/app");
  std::string downloading, listing;
  for (int i = 0; i < 12; ++i) {
    std::string path = fmt::format("r/R{:02}.mac", i);
    gitlab.AddFile("grp/app", "main", path, fmt::format("routine {}\n", i));
    // Early files are the slowest, so later ones overtake them.
    gitlab.SetFileLatency(path, std::chrono::milliseconds(120 - 10 * i));
    downloading += fmt::format("  📥 Downloading {}...\n", path);
    listing += fmt::format("   • {0}  ➔  [IRIS Doc: R{1:02}.mac]\n", path, i);
  }

  std::ostringstream out;
  ui::Printer printer(out, out);
  PipelineConfig c = gitlabConfig(gitlab, iris);
  c.Verbose = true;
  RunOutcome outcome = NewPipeline(std::move(c))->Run(printer);
  ASSERT_FALSE(outcome.Error) << outcome.Error->message();
  EXPECT_EQ(out.str(), "🦊 Fetching file tree from GitLab Project: grp/app (ref: main, path: )\n" + downloading +
                           "🔍 Discovered 12 file(s) for upload:\n" + listing +
                           "\n🚀 Dry-run enabled. Skipping upload and compilation.\n");
  const auto& files = outcome.Result->ScannedFiles;
  ASSERT_EQ(files.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(files[i].RawBytes, fmt::format("routine {}\n", i));
  EXPECT_EQ(gitlab.MaxInFlight(), 4);
  EXPECT_EQ(downloadsSeen(gitlab), 12u);
}

// The first failure stops the handing out: the four workers take R0 to R3; R3 fails at once
// while the others are slow, and nothing after R3 is ever asked for. (A file already handed
// out may still be skipped, if the failure comes before its worker starts it.)
TEST(GitLabStage, TheFirstFailedDownloadStopsNewDownloads) {
  FakeGitLab gitlab;
  FakeIris iris;
  gitlab.AddProject("7", "grp/app");
  for (int i = 0; i < 10; ++i) {
    std::string path = "r/R" + std::to_string(i) + ".mac";
    gitlab.AddFile("grp/app", "main", path, "x\n");
    gitlab.SetFileLatency(path, std::chrono::milliseconds(300));
  }
  gitlab.FailFile("r/R3.mac", 404, R"({"message":"404 File Not Found"})");
  gitlab.SetFileLatency("r/R3.mac", std::chrono::milliseconds(0));

  std::ostringstream out;
  ui::Printer printer(out, out);
  PipelineConfig c = gitlabConfig(gitlab, iris);
  c.Verbose = true;
  RunOutcome outcome = NewPipeline(std::move(c))->Run(printer);
  ASSERT_TRUE(outcome.Error);
  EXPECT_FALSE(outcome.Result);
  EXPECT_EQ(outcome.Error->message(),
            "failed to download GitLab file r/R3.mac: GitLab API raw file error (HTTP 404): "
            R"({"message":"404 File Not Found"})");
  std::set<std::string> asked;
  for (const auto& request : gitlab.Requests()) {
    if (request.path.find("/repository/files/") != std::string::npos) asked.insert(request.path);
  }
  EXPECT_TRUE(asked.contains("/api/v4/projects/grp%2Fapp/repository/files/r%2FR3.mac/raw"));
  for (const std::string& path : asked) EXPECT_TRUE(std::regex_search(path, std::regex("r%2FR[0-3]\\.mac"))) << path;
  EXPECT_EQ(out.str(),
            "🦊 Fetching file tree from GitLab Project: grp/app (ref: main, path: )\n"
            "  📥 Downloading r/R0.mac...\n"
            "  📥 Downloading r/R1.mac...\n"
            "  📥 Downloading r/R2.mac...\n"
            "  📥 Downloading r/R3.mac...\n");
}

TEST(GitLabStage, ListingFailureAndTreesWithoutSources) {
  FakeGitLab gitlab;
  FakeIris iris;
  gitlab.AddProject("7", "grp/app");
  gitlab.AddFile("grp/app", "main", "docs/readme.txt", "x");
  gitlab.AddTreeEntry("grp/app", "main", "empty", "tree");

  std::ostringstream out;
  ui::Printer printer(out, out);
  RunOutcome nothing = NewPipeline(gitlabConfig(gitlab, iris))->Run(printer);
  ASSERT_FALSE(nothing.Error);
  EXPECT_TRUE(out.str().ends_with("⚠️  No supported ObjectScript files (.cls, .mac, .inc, .dfi, etc.) found.\n"));
  EXPECT_EQ(downloadsSeen(gitlab), 0u);

  gitlab.FailPage(1, 401, R"({"message":"401 Unauthorized"})");
  RunOutcome refused = NewPipeline(gitlabConfig(gitlab, iris))->Run(printer);
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->message(),
            R"(failed to fetch GitLab tree: GitLab API error (HTTP 401): {"message":"401 Unauthorized"})");
}

// Downloaded files go through the same checks as local ones, in the project's encoding, and a
// problem stops the run before the IRIS server hears anything.
TEST(GitLabStage, DownloadedFilesAreCheckedBeforeAnyUpload) {
  FakeGitLab gitlab;
  FakeIris iris;
  gitlab.AddProject("7", "grp/app");
  gitlab.AddFile("grp/app", "main", "src/A.cls", "\xEF\xBB\xBF" "Class Demo.A\n{\n}\n");
  gitlab.AddFile("grp/app", "main", "test/A.cls", "Class Demo.A\n{\n}\n");
  gitlab.AddFile("grp/app", "main", "rtn/Old.mac", "ROUTINE Old\n ; caf\xE9\n");

  std::ostringstream out, err;
  ui::Printer printer(out, err);
  PipelineConfig c = gitlabConfig(gitlab, iris);
  c.DryRun = false;
  RunOutcome refused = NewPipeline(std::move(c))->Run(printer);
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->message(), "the checks before upload found 2 problem(s); nothing was sent to the server");
  EXPECT_EQ(err.str(),
            "❌ Document Demo.A.cls would come from 2 files: src/A.cls, test/A.cls\n"
            "❌ rtn/Old.mac is not valid UTF-8: line 2 holds the byte 0xE9\n"
            "   The server keeps one text per document name. Name a narrower folder (-gitlab-path) that holds only "
            "one file for each name.\n"
            "   Save the files as UTF-8, or name the encoding they are kept in with -encoding latin1 or -encoding "
            "cp1252.\n");
  EXPECT_EQ(iris.RequestCount(), 0u);

  PipelineConfig latin1 = gitlabConfig(gitlab, iris);
  latin1.GitLabPath = "rtn";
  latin1.Encoding = scanner::SourceEncoding::Latin1;
  RunOutcome converted = NewPipeline(std::move(latin1))->Run(printer);
  ASSERT_FALSE(converted.Error) << converted.Error->message();
  EXPECT_EQ(converted.Result->ScannedFiles.at(0).Lines(), (std::vector<std::string>{"ROUTINE Old", " ; caf\u00E9"}));
}

TEST(GitLabStage, ALocalFolderWinsAndMissingPiecesAreErrors) {
  FakeGitLab gitlab;
  FakeIris iris;
  testing::TempDir dir;
  dir.WriteFile("A.mac", "x\n");
  std::ostringstream out;
  ui::Printer printer(out, out);
  PipelineConfig both = gitlabConfig(gitlab, iris);
  both.Directory = dir.path();
  RunOutcome local = NewPipeline(std::move(both))->Run(printer);
  ASSERT_FALSE(local.Error);
  EXPECT_EQ(local.Result->ScannedFiles.size(), 1u);
  EXPECT_TRUE(gitlab.Requests().empty());

  PipelineConfig noSource = gitlabConfig(gitlab, iris);
  noSource.GitLabProject.clear();
  EXPECT_EQ(NewPipeline(std::move(noSource))->Run(printer).Error->message(),
            "no source specified: provide either --dir or --gitlab-project");
  PipelineConfig noClient = gitlabConfig(gitlab, iris);
  noClient.GitLabClient.reset();
  EXPECT_EQ(NewPipeline(std::move(noClient))->Run(printer).Error->message(), "GitLab client is not configured");
}

}  // namespace
}  // namespace docferry::pipeline
