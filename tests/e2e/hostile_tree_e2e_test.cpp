// Source trees that try to make the built program upload what they do not hold, or fall over:
// symbolic links that lead out of the folder, names with control characters or bytes that are
// not UTF-8, files that are being written during the scan, and a chain of folders far deeper
// than any real tree. Each against a fake IRIS server, whose requests tell what was sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;

ProcessResult runDocferry(std::vector<std::string> args) {
  args.insert(args.begin(), DocferryBinary());
  return RunProcess(args);
}

std::vector<std::string> uploadedNames(const FakeIris& iris) {
  std::vector<std::string> names;
  for (const auto& request : iris.Requests()) {
    if (request.method == "PUT") names.push_back(request.path.substr(request.path.rfind('/') + 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HostileTreeEndToEnd, LinksLeadingOutsideTheFolderAreRefusedUnlessAllowed) {
  TempDir dir;
  const std::string secret = dir.WriteFile("private/id_rsa.mac", "PRIVATE KEY\n");
  const std::string src = dir.MakeDir("src");
  dir.WriteFile("src/A.mac", "ROUTINE A\n");
  // No header: one routine's text under two file names would name one document twice.
  dir.WriteFile("src/lib/Shared.mac", " quit ; shared\n");
  ASSERT_EQ(symlink("lib/Shared.mac", (src + "/Inside.mac").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), (src + "/Key.mac").c_str()), 0);
  // Through a link to a folder outside: the real path is what counts.
  ASSERT_EQ(symlink((dir.path() + "/private").c_str(), (dir.path() + "/hop").c_str()), 0);
  ASSERT_EQ(symlink("../hop/id_rsa.mac", (src + "/Hop.mac").c_str()), 0);

  FakeIris refusing;
  ProcessResult refused = runDocferry({"-dir", src, "-endpoint", refusing.url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refusing.RequestCount(), 0u);
  EXPECT_EQ(refused.err,
            "❌ Hop.mac is a symbolic link to ../hop/id_rsa.mac, which leads outside the folder, to " + secret + "\n" +
                "❌ Key.mac is a symbolic link to " + secret + ", which leads outside the folder, to " + secret + "\n" +
                "   Links are read only when what they lead to lies inside the folder, so that a link in a repository "
                "cannot upload other files of this machine. Copy the file into the folder, or give "
                "-allow-outside-links if these links are meant.\n"
                "\n💥 Error executing pipeline: the checks before upload found 2 problem(s); nothing was sent to the "
                "server\n");
  // The listing itself is as for any tree.
  EXPECT_NE(refused.out.find("   • Key.mac  ➔  [IRIS Doc: Key.mac]\n"), std::string::npos);
  EXPECT_EQ(runDocferry({"-dir", src, "-dry-run"}).status, 1);  // a preview is refused the same way

  FakeIris allowing;
  ProcessResult allowed = runDocferry({"-dir", src, "-endpoint", allowing.url(), "-allow-outside-links"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(uploadedNames(allowing),
            (std::vector<std::string>{"A.mac", "Hop.mac", "Inside.mac", "Key.mac", "Shared.mac"}));
  EXPECT_EQ(allowing.StoredDocument("USER", "Key.mac"), std::vector<std::string>{"PRIVATE KEY"});

  // Without the outside links, the link inside is read through as it always was.
  ASSERT_EQ(unlink((src + "/Key.mac").c_str()), 0);
  ASSERT_EQ(unlink((src + "/Hop.mac").c_str()), 0);
  FakeIris inside;
  ProcessResult insideOnly = runDocferry({"-dir", src, "-endpoint", inside.url()});
  EXPECT_EQ(insideOnly.status, 0) << insideOnly.err;
  EXPECT_EQ(inside.StoredDocument("USER", "Inside.mac"), std::vector<std::string>{" quit ; shared"});
}

TEST(HostileTreeEndToEnd, VerboseNamesWhatTheScanPassedOver) {
  TempDir dir;
  dir.WriteFile("A.mac", "ROUTINE A\n");
  dir.WriteFile(".git/HEAD.cls", "Class X.Y {}\n");
  dir.WriteFile("notes.txt", "not a source\n");
  ASSERT_EQ(mkfifo((dir.path() + "/pipe.mac").c_str(), 0600), 0);
  ASSERT_EQ(symlink("pipe.mac", (dir.path() + "/to-pipe.inc").c_str()), 0);

  ProcessResult verbose = runDocferry({"-dir", dir.path(), "-dry-run", "-v"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.err,
            "⏭️  Skipped .git: hidden folder, passed over with everything in it\n"
            "⏭️  Skipped notes.txt: not an ObjectScript source type\n"
            "⏭️  Skipped pipe.mac: a FIFO, not a regular file\n"
            "⏭️  Skipped to-pipe.inc: a link to a FIFO, not to a regular file\n");
  ProcessResult quiet = runDocferry({"-dir", dir.path(), "-dry-run"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, verbose.out);  // standard output is the same with or without -v
}

TEST(HostileTreeEndToEnd, NamesThatAreNotUtf8OrHoldControlsAreRefusedAndShownEscaped) {
  TempDir dir;
  dir.WriteFile("Good.mac", "ROUTINE Good\n");
  dir.WriteFile("bad\xFF\xFE.mac", " quit\n");
  dir.WriteFile("ring\a\x1b[2J.mac", " quit\n");
  FakeIris iris;
  ProcessResult run = runDocferry({"-dir", dir.path(), "-endpoint", iris.url()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(iris.RequestCount(), 0u);
  // On a pipe the listing keeps the bytes; the refusal always shows the names escaped.
  EXPECT_NE(run.out.find("   • bad\xFF\xFE.mac  ➔  [IRIS Doc: bad\xFF\xFE.mac]\n"), std::string::npos);
  EXPECT_EQ(run.err,
            "❌ The file name bad\\xff\\xfe.mac is not valid UTF-8\n"
            "❌ The file name ring\\x07\\x1b[2J.mac holds a control character\n"
            "   Rename these files: a document name is text, and the server would store such a name damaged or show "
            "control characters.\n"
            "\n💥 Error executing pipeline: the checks before upload found 2 problem(s); nothing was sent to the "
            "server\n");
}

TEST(HostileTreeEndToEnd, AFileKeptBeingWrittenDuringTheScanIsRefused) {
  TempDir dir;
  dir.WriteFile("Calm.mac", "ROUTINE Calm\n");
  // Large enough that each read of it takes a while, and written to all the time.
  const std::string busy = dir.WriteFile("Busy.mac", std::string(64 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    int fd = open(busy.c_str(), O_WRONLY | O_APPEND);
    while (!stop) {
      (void)!write(fd, "y", 1);  // without a pause: no read of the file may miss a change
    }
    close(fd);
  });
  ProcessResult run = runDocferry({"-dir", dir.path(), "-dry-run"});
  stop = true;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "❌ Busy.mac changed while it was read, each time it was read\n"
            "   Something is writing these files: run again once it is done.\n"
            "\n💥 Error executing pipeline: the checks before upload found 1 problem(s); nothing was sent to the "
            "server\n");
}

// A chain of `depth` folders named d below `root`, with one source at the bottom. Built and
// removed through descriptors: its paths are far longer than any system call accepts.
void makeChain(const std::string& root, int depth) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int child = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = child;
  }
  int file = openat(fd, "Deep.mac", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(file, "ROUTINE Deep\n", 13), 13);
  close(file);
  close(fd);
}

void removeChain(const std::string& root, int depth) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < depth; ++level) {
    int child = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = child;
  }
  unlinkat(fd, "Deep.mac", 0);
  for (int level = 0; level < depth; ++level) {  // climb back, removing each folder below
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY);
    close(fd);
    unlinkat(parent, "d", AT_REMOVEDIR);
    fd = parent;
  }
  close(fd);
}

TEST(HostileTreeEndToEnd, AChainOfTwentyFiveThousandFoldersIsWalkedWithFewDescriptors) {
  constexpr int kDepth = 25000;
  // On a disk that discards freed blocks, each folder removed costs milliseconds; the chain
  // lives in memory where the system has a memory file system.
  struct stat shm {};
  std::string root = (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0)
                         ? "/dev/shm/docferry-chain-XXXXXX"
                         : std::filesystem::temp_directory_path().string() + "/docferry-chain-XXXXXX";
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  makeChain(root, kDepth);
  std::string relPath;
  for (int level = 0; level < kDepth; ++level) relPath += "d/";
  relPath += "Deep.mac";
  // An open-file limit far below the depth: the walk must not hold a folder open per level.
  ProcessResult run = RunProcess({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" -dir \"$1\" -dry-run",
                                  DocferryBinary(), root});
  removeChain(root, kDepth);
  rmdir(root.c_str());
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 500);
  EXPECT_EQ(run.out, "📁 Scanning local directory: " + root + "\n" +
                         "🔍 Discovered 1 file(s) for upload:\n" + "   • " + relPath + "  ➔  [IRIS Doc: Deep.mac]\n" +
                         "\n🚀 Dry-run enabled. Skipping upload and compilation.\n");
}

}  // namespace
}  // namespace docferry::testing
