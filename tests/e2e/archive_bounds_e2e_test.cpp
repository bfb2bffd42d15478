// The bounds of -gitlab-archive on the whole archive, through the built program: sources that
// together pass -max-archive-bytes, a download that never ends, and a signal while unpacking.
// Each ends the run before anything reaches the IRIS server.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "fakes/fake_gitlab.h"
#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeGitLab;
using fakes::FakeIris;
using namespace std::chrono_literals;

constexpr const char* kToken = "glpat-bounds-token";

std::vector<std::string> archiveRun(const FakeGitLab& gitlab, const FakeIris& iris, std::vector<std::string> extra) {
  std::vector<std::string> args = {DocferryBinary(), "-gitlab-project", "grp/app",   "-gitlab-url", gitlab.url(),
                                   "-gitlab-token",  kToken,            "-endpoint", iris.url(),    "-gitlab-archive"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Three routines of 400 KB each, and one small class.
void addProject(FakeGitLab& gitlab) {
  gitlab.AddProject("42", "grp/app");
  gitlab.RequireToken(kToken);
  gitlab.AddFile("grp/app", "main", "src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  for (int i = 0; i < 3; ++i) {
    gitlab.AddFile("grp/app", "main", "src/R" + std::to_string(i) + ".mac",
                   "ROUTINE R" + std::to_string(i) + "\n" + std::string(400 * 1024, ';') + "\n");
  }
}

constexpr const char* kFailed = "\n💥 Error executing pipeline: failed to fetch GitLab archive: ";

TEST(ArchiveBoundsEndToEnd, TheWholeArchiveIsBoundedByMaxArchiveBytes) {
  FakeGitLab gitlab;
  addProject(gitlab);
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string errStart;  // "" for a run that goes through
  };
  const std::vector<Case> cases = {
      // Sources of 1.2 MB in all: past a limit of 1 MB, within one of 2 MB (written in bytes).
      {{"-max-archive-bytes", "1M"},
       1,
       std::string(kFailed) + "the archive's source files come to more than the limit of 1 MB (-max-archive-bytes "
                              "raises it; -gitlab-path narrows the download)\n"},
      {{"-max-archive-bytes", "2097152"}, 0, ""},
      // The default of 1 GB leaves room for it.
      {{}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[1]);
    FakeIris iris;
    ProcessResult result = RunProcess(archiveRun(gitlab, iris, c.extra));
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status != 0) {
      EXPECT_TRUE(result.err.starts_with(c.errStart)) << result.err;
      EXPECT_TRUE(iris.Requests().empty());
    } else {
      EXPECT_EQ(iris.UploadsOf("R2.mac").count, 1u);
    }
  }
}

// Each piece of an entry is counted as it is read, and an entry's buffer never grows past the
// room the limit leaves: under an address-space limit that leaves room for the 80 MB that
// -max-archive-bytes allows, and not for twice as much, two sources of 32 MB are kept and the
// third stops the run with the limit's message.
TEST(ArchiveBoundsEndToEnd, KeptSourcesTakeNoMoreMemoryThanTheLimitAllows) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  constexpr size_t kSourceBytes = size_t{32} << 20;
  // Measured: a run needs about 170 MB of address space with the 64 MB kept; reading each entry
  // into a buffer of twice its size needed more than 250 MB.
  constexpr size_t kRunAddressSpaceMb = 215;
  FakeGitLab gitlab;
  gitlab.AddProject("42", "grp/app");
  gitlab.RequireToken(kToken);
  for (int i = 0; i < 3; ++i) {
    std::string header = "ROUTINE R" + std::to_string(i) + "\n";
    gitlab.AddFile("grp/app", "main", "src/R" + std::to_string(i) + ".mac",
                   header + std::string(kSourceBytes - header.size() - 1, ';') + "\n");
  }
  FakeIris iris;
  ProcessResult result =
      RunProcess(UnderAddressSpaceLimit(kRunAddressSpaceMb, archiveRun(gitlab, iris, {"-max-archive-bytes", "80M"})));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(kFailed) +
                            "the archive's source files come to more than the limit of 80 MB (-max-archive-bytes "
                            "raises it; -gitlab-path narrows the download)\n");
  EXPECT_TRUE(iris.Requests().empty());
}

TEST(ArchiveBoundsEndToEnd, AnArchiveThatNeverEndsStopsAtTheDownloadLimit) {
  FakeGitLab gitlab;
  addProject(gitlab);
  gitlab.SetArchiveFault(FakeGitLab::ArchiveFault::Endless);
  FakeIris iris;
  const auto started = std::chrono::steady_clock::now();
  ProcessResult result = RunProcess(archiveRun(gitlab, iris, {"-max-archive-bytes", "3M"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with(std::string(kFailed) +
                                     "the archive's download is larger than the limit of 3 MB (-max-archive-bytes "
                                     "raises it; -gitlab-path narrows the download)\n"))
      << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(iris.Requests().empty());
}

TEST(ArchiveBoundsEndToEnd, SigtermDuringTheUnpackEndsTheRunWithinThreeSeconds) {
  FakeGitLab gitlab;
  addProject(gitlab);
  gitlab.SetArchiveFault(FakeGitLab::ArchiveFault::Endless);
  FakeIris iris;
  std::chrono::steady_clock::time_point signalled;
  const auto started = std::chrono::steady_clock::now();
  ProcessResult result = RunProcessSignalledWhen(
      archiveRun(gitlab, iris, {"-max-archive-bytes", "1000G"}),
      [&] { return std::chrono::steady_clock::now() - started > 1500ms; }, SIGTERM, &signalled);
  EXPECT_EQ(result.status, 143) << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  EXPECT_TRUE(iris.Requests().empty());
}

}  // namespace
}  // namespace docferry::testing
