/*
 * Builds small folder trees in a temporary directory, runs ScanLocalDirectory on them and compares
 * the records or the error text with exact expectations. The small helpers turn a result into
 * plain lists or one string, so order, duplicates and messages are checked by a single comparison.
 * Several tests depend on process-wide state, such as the working directory, the alarm timer and
 * the user id. That state is put back when the scope ends, or is changed in a forked child so that
 * the test process keeps its own. Expected messages are built from the resolved path of the
 * temporary folder.
 */
#include "scanner/scan.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace docferry::scanner {
namespace {

using docferry::testing::TempDir;
using Texts = std::vector<std::string>;

// Keeps the scan's order and its duplicates, so comparing the list checks both.
Texts relPaths(const std::vector<FileItem>& items) {
  Texts paths;
  for (const FileItem& item : items) paths.push_back(item.RelPath);
  return paths;
}

Texts docNames(const std::vector<FileItem>& items) {
  Texts names;
  for (const FileItem& item : items) names.push_back(item.DocName);
  return names;
}

// Error messages name the absolute path as the system sees it.
std::string realPath(const std::string& path) {
  // realpath needs a buffer of PATH_MAX bytes and returns null on failure; the path then comes
  // back unchanged.
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// A success becomes text such as "(no error, 2 records)", which matches no expected message.
// Comparing this string therefore checks in one step that the scan failed and how it worded the
// failure.
std::string errorOf(const Result<std::vector<FileItem>>& result) {
  return result ? "(no error, " + std::to_string(result->size()) + " records)" : result.error().message();
}

// Changes the working directory of the whole process until the end of the scope. Declare it after
// the TempDir it points into: destructors run in reverse order, so the process leaves the folder
// before the folder is removed.
class WorkingDirectory {
 public:
  // The old directory is read in the initializer, before the body changes it. getcwd with a null
  // buffer allocates the string, which the destructor frees. ADD_FAILURE is used because the
  // ASSERT macros return from the function, which a constructor does not allow.
  explicit WorkingDirectory(const std::string& path) : previous_(getcwd(nullptr, 0)) {
    if (chdir(path.c_str()) != 0) ADD_FAILURE() << "chdir " << path;
  }
  ~WorkingDirectory() {
    if (chdir(previous_) != 0) ADD_FAILURE() << "chdir back";
    free(previous_);
  }

 private:
  char* previous_;
};

TEST(ScanLocalDirectory, WalksDepthFirstInByteOrderSkippingHiddenFolders) {
  TempDir dir;
  dir.WriteFile("Z.mac", "ROUTINE Z\n");
  dir.WriteFile("a/x.cls", "");
  dir.WriteFile("a-b.inc", "#define X 1\n");
  dir.WriteFile("a.cls", "/// A\r\nClass Demo.A Extends %RegisteredObject\r\n{\r\n}\r\n");
  dir.WriteFile(".Scratch.mac", "");
  dir.WriteFile(".git/HEAD.cls", "Class Git.Head\n");
  dir.WriteFile("notes.txt", "not a source\n");

  auto result = ScanLocalDirectory(dir.path());
  ASSERT_TRUE(result) << errorOf(result);
  // Order is decided entry by entry within a folder, not on whole paths. The folder "a" sorts
  // before "a-b.inc" and "a.cls" because it is a prefix of both. Sorting whole paths would put
  // "a/x.cls" last, since "-" (0x2D) and "." (0x2E) come before "/" (0x2F).
  EXPECT_EQ(relPaths(*result), (Texts{".Scratch.mac", "Z.mac", "a/x.cls", "a-b.inc", "a.cls"}));
  // a/x.cls is empty, so its name comes from its path, while a.cls takes the name declared on its
  // second line. The .mac and .inc files keep their last path element.
  EXPECT_EQ(docNames(*result), (Texts{".Scratch.mac", "Z.mac", "a.x.cls", "a-b.inc", "Demo.A.cls"}));

  const FileItem& cls = result->back();
  EXPECT_EQ(cls.Category, "CLS");
  EXPECT_EQ(cls.RawBytes, "/// A\r\nClass Demo.A Extends %RegisteredObject\r\n{\r\n}\r\n");
  // RawBytes keeps the carriage returns, while Lines() drops them and adds no empty line after the
  // final line break.
  EXPECT_EQ(cls.Lines(), (Texts{"/// A", "Class Demo.A Extends %RegisteredObject", "{", "}"}));
  EXPECT_TRUE(result->at(0).Content.empty());
  EXPECT_EQ(result->at(3).Category, "INC");
}

TEST(ScanLocalDirectory, KeepsDuplicateNamesAndSkipsHiddenFoldersAtAnyDepth) {
  TempDir dir;
  dir.WriteFile("src/A/B.cls", "");
  dir.WriteFile("cls/A/B.cls", "");
  dir.WriteFile("a/b/c/deep.mac", "");
  dir.WriteFile("a/b/.cache/skipped.mac", "");
  dir.WriteFile("a/.hidden.mac", "");
  dir.WriteFile("a/z.mac", "");
  dir.WriteFile("a/_.mac", "");
  dir.WriteFile("a/B.mac", "");

  auto result = ScanLocalDirectory(dir.path());
  ASSERT_TRUE(result) << errorOf(result);
  // In folder "a" the names sort by byte value: "." (0x2E), "B" (0x42), "_" (0x5F), "b" (0x62),
  // "z" (0x7A). The file .hidden.mac stays because only folders are skipped for a leading dot;
  // .cache is left out with its contents.
  EXPECT_EQ(relPaths(*result), (Texts{"a/.hidden.mac", "a/B.mac", "a/_.mac", "a/b/c/deep.mac", "a/z.mac",
                                      "cls/A/B.cls", "src/A/B.cls"}));
  // Both files are empty, so their names come from their paths. With the "cls/" or "src/" prefix
  // removed, each becomes A.B.cls, and the scan returns both records instead of merging them.
  EXPECT_EQ(result->at(5).DocName, "A.B.cls");
  EXPECT_EQ(result->at(6).DocName, "A.B.cls");
}

TEST(ScanLocalDirectory, EmptyResultsAreSuccesses) {
  TempDir dir;
  dir.MakeDir("empty");
  dir.WriteFile("unsupported/readme.md", "x");
  dir.WriteFile("unsupported/x.cls.bak", "x");
  // One folder has no entries, the other only unsupported ones: x.cls.bak counts as ".bak", not
  // ".cls".
  for (const char* folder : {"empty", "unsupported"}) {
    auto result = ScanLocalDirectory(dir.path() + "/" + folder);
    ASSERT_TRUE(result) << folder << ": " << errorOf(result);
    EXPECT_TRUE(result->empty()) << folder;
  }
}

TEST(ScanLocalDirectory, ResolvesARelativeFolderAndReportsBadArguments) {
  TempDir dir;
  dir.WriteFile("proj/src/Demo/A.cls", "");
  dir.WriteFile("proj/notes.txt", "");
  std::string proj = realPath(dir.path()) + "/proj";
  WorkingDirectory inProj(proj);

  // Three spellings of one folder. Relative paths start below the scanned folder, so "src" appears
  // in neither the path nor the document name.
  for (const char* folder : {"src", "./src/../src/", "src//"}) {
    auto result = ScanLocalDirectory(folder);
    ASSERT_TRUE(result) << folder << ": " << errorOf(result);
    EXPECT_EQ(relPaths(*result), (Texts{"Demo/A.cls"})) << folder;
    EXPECT_EQ(docNames(*result), (Texts{"Demo.A.cls"})) << folder;
  }

  // There is no folder "sub", so the system itself could not resolve the second spelling. The
  // expected message holds only if ".." and the trailing slash are cleaned out of the text before
  // the file is looked up.
  for (const char* folder : {"notes.txt", "sub/../notes.txt/"}) {
    EXPECT_EQ(errorOf(ScanLocalDirectory(folder)), "path " + proj + "/notes.txt is not a directory") << folder;
  }

  auto missing = ScanLocalDirectory("./missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid directory path " + proj + "/missing: stat " + proj +
                                           "/missing: no such file or directory");
  // The inner error stays reachable as the cause, and its message is the tail of the outer one.
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "stat " + proj + "/missing: no such file or directory");
}

TEST(ScanLocalDirectory, NeverFollowsSymbolicLinksButReadsThroughLinkedFiles) {
  TempDir dir;
  std::string base = realPath(dir.path());
  dir.WriteFile("outside.txt", "target bytes\n");
  dir.WriteFile("root/real/y.cls", "Class Demo.Y\n");
  // Link targets are relative to the folder holding the link, so "real" means root/real and
  // "../outside.txt" lies just outside root.
  ASSERT_EQ(symlink("real", (base + "/root/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("../outside.txt", (base + "/root/x.mac").c_str()), 0);

  ASSERT_EQ(symlink("real/y.cls", (base + "/root/z.cls").c_str()), 0);

  auto result = ScanLocalDirectory(base + "/root");
  ASSERT_TRUE(result) << errorOf(result);
  // y.cls appears once, under real/; the link to that folder adds no second copy.
  EXPECT_EQ(relPaths(*result), (Texts{"real/y.cls", "x.mac", "z.cls"}));
  // A link that stays inside the folder is read through; one that leads out is left unread,
  // marked for the checks before upload, unless such links are allowed.
  EXPECT_EQ(result->at(2).RawBytes, "Class Demo.Y\n");
  EXPECT_EQ(result->at(2).DocName, "Demo.Y.cls");
  EXPECT_FALSE(result->at(2).OutsideLink);
  EXPECT_EQ(result->at(1).RawBytes, "");
  EXPECT_EQ(result->at(1).DocName, "x.mac");
  ASSERT_TRUE(result->at(1).OutsideLink);
  EXPECT_EQ(result->at(1).OutsideLink->Text, "../outside.txt");
  EXPECT_EQ(result->at(1).OutsideLink->RealPath, base + "/outside.txt");
  // The option changes only whether the bytes are read: the record still carries its OutsideLink
  // mark.
  auto allowed = ScanLocalDirectory(base + "/root", ScanOptions{.ReadOutsideLinks = true});
  ASSERT_TRUE(allowed) << errorOf(allowed);
  EXPECT_EQ(allowed->at(1).RawBytes, "target bytes\n");
  EXPECT_TRUE(allowed->at(1).OutsideLink);

  // Unlike linkdir above, this link to a folder has a supported extension, so it is opened as a
  // file. Reading a directory fails, and that fails the whole scan.
  dir.MakeDir("folderlink/target");
  ASSERT_EQ(symlink("target", (base + "/folderlink/x.cls").c_str()), 0);
  EXPECT_EQ(errorOf(ScanLocalDirectory(base + "/folderlink")),
            "failed to read file " + base + "/folderlink/x.cls: read " + base + "/folderlink/x.cls: is a directory");

  // The readable a.mac does not rescue the scan: one link without a target yields an error, not a
  // partial list.
  dir.WriteFile("dangling/a.mac", "");
  ASSERT_EQ(symlink("nowhere", (base + "/dangling/d.cls").c_str()), 0);
  auto dangling = ScanLocalDirectory(base + "/dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "failed to read file " + base + "/dangling/d.cls: open " + base +
                                            "/dangling/d.cls: no such file or directory");
  ASSERT_NE(dangling.error().cause(), nullptr);

}

// The folder the user names is walked whatever it is called and however it is reached; only
// the entries inside it follow the rules for hidden folders and links.
TEST(ScanLocalDirectory, AlwaysWalksTheNamedFolder) {
  TempDir dir;
  std::string base = realPath(dir.path());
  dir.WriteFile("root/real/y.cls", "Class Demo.Y\n");
  dir.WriteFile("root/.git/HEAD.cls", "Class Git.Head\n");
  dir.WriteFile(".config/src/A.cls", "Class Demo.A\n");
  ASSERT_EQ(symlink("root", (base + "/rootlink").c_str()), 0);
  // A folder reached through a name that looks like a class file must still be walked as a folder.
  ASSERT_EQ(symlink("root", (base + "/root.cls").c_str()), 0);
  dir.WriteFile("file.cls", "Class Demo.F\n");
  ASSERT_EQ(symlink("file.cls", (base + "/filelink").c_str()), 0);

  struct Case {
    std::string folder;
    Texts relPaths;
  };
  for (const Case& c : std::vector<Case>{{base + "/rootlink", {"real/y.cls"}},
                                         {base + "/root.cls", {"real/y.cls"}},
                                         {base + "/rootlink/", {"real/y.cls"}},
                                         {base + "/.config", {"src/A.cls"}},
                                         {base + "/.config/src", {"A.cls"}}}) {
    auto result = ScanLocalDirectory(c.folder);
    ASSERT_TRUE(result) << c.folder << ": " << errorOf(result);
    EXPECT_EQ(relPaths(*result), c.relPaths) << c.folder;
  }
  {
    // "." begins with a dot and stands for a folder whose real name does too; neither may trigger
    // the hidden-folder rule.
    WorkingDirectory inHidden(base + "/.config");
    auto result = ScanLocalDirectory(".");
    ASSERT_TRUE(result) << errorOf(result);
    EXPECT_EQ(relPaths(*result), (Texts{"src/A.cls"}));
  }
  // The message names the link as given, not file.cls behind it.
  EXPECT_EQ(errorOf(ScanLocalDirectory(base + "/filelink")), "path " + base + "/filelink is not a directory");
}

TEST(ScanLocalDirectory, SkipsPipesAndSocketsWithoutBlocking) {
  TempDir dir;
  std::string base = realPath(dir.path());
  dir.WriteFile("z.mac", "ROUTINE z\n");
  ASSERT_EQ(mkfifo((base + "/x.mac").c_str(), 0644), 0);
  // The link itself is not a pipe, so the type has to be judged on what it leads to.
  ASSERT_EQ(symlink("x.mac", (base + "/y.mac").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = base + "/s.cls";
  // copy() adds no terminating null. The address starts zeroed and the path must be shorter than
  // the array, so at least one zero byte remains after it.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Opening a pipe for reading without O_NONBLOCK waits for a writer forever: end the test
  // process loudly instead.
  alarm(30);
  auto result = ScanLocalDirectory(base);
  // Cancels the timer; a pending SIGALRM would otherwise end the process during a later test.
  alarm(0);
  close(sock);
  ASSERT_TRUE(result) << errorOf(result);
  EXPECT_EQ(relPaths(*result), (Texts{"z.mac"}));
}

TEST(ScanLocalDirectory, DeepTreesKeepTheirOrderPastTheFoldersKeptOpen) {
  // Deeper than the folders the walk keeps open: climbing back, each folder is opened again
  // and its remaining entries still come in order.
  TempDir dir;
  constexpr int kDepth = 80;
  Texts expected;
  std::string folder;
  for (int level = 0; level <= kDepth; ++level) {
    dir.WriteFile(folder + "z.mac", "ROUTINE z\n");
    // In each folder "d" sorts before "z.mac", so deeper files come first and each new path goes
    // to the front. After two levels the list is "d/z.mac", "z.mac"; the full run gives 81 paths.
    expected.insert(expected.begin(), folder + "z.mac");
    folder += "d/";
  }
  auto result = ScanLocalDirectory(dir.path());
  ASSERT_TRUE(result) << errorOf(result);
  EXPECT_EQ(relPaths(*result), expected);
}

TEST(ScanLocalDirectory, ReadsLargeFilesWhole) {
  TempDir dir;
  // The first line is longer than the 65,535 bytes the declaration search accepts, so Demo.Late is
  // not found and the name comes from the path. All 370,017 bytes must still be returned, as three
  // lines.
  std::string content = std::string(70000, 'x') + "\nClass Demo.Late\n" + std::string(300000, 'y');
  dir.WriteFile("src/Big/File.cls", content);
  auto result = ScanLocalDirectory(dir.path());
  ASSERT_TRUE(result) << errorOf(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->at(0).RawBytes, content);
  EXPECT_EQ(result->at(0).LineCount(), 3u);
  EXPECT_EQ(result->at(0).DocName, "Big.File.cls");
}

// Runs the scan where permissions apply: root ignores them, so as root the scan runs in a child
// process that has switched to the user "nobody". Returns the error message, or "ok:<count>".
std::string scanWherePermissionsApply(const std::string& folder) {
  if (geteuid() != 0) {
    auto result = ScanLocalDirectory(folder);
    return result ? "ok:" + std::to_string(result->size()) : result.error().message();
  }
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    const gid_t nobody = 65534;
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
    auto result = ScanLocalDirectory(folder);
    std::string text = result ? "ok:" + std::to_string(result->size()) : result.error().message();
    ssize_t written = write(pipeFds[1], text.data(), text.size());
    // _exit ends the child here. Returning would run the rest of the test a second time, and the
    // inherited TempDir would delete the parent's files.
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  // The read loop below ends only when no write end is open, so the parent must close its own copy
  // first.
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Status 3 means that switching user failed, 4 that the message was not written whole.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return "child failed with status " + std::to_string(status);
  return text;
}

TEST(ScanLocalDirectory, StopsAtUnreadableFilesAndUnlistableFolders) {
  TempDir dir;
  std::string base = realPath(dir.path());
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);  // so that "nobody" may enter the test folder

  // Every folder pairs a readable a.mac with one entry of mode 0. A scan that passed over a
  // blocked entry would return "ok:1" where an error is expected.
  dir.WriteFile("file/a.mac", "");
  chmod(dir.WriteFile("file/locked.cls", "Class A.B\n").c_str(), 0);
  dir.WriteFile("unsupported/a.mac", "");
  chmod(dir.WriteFile("unsupported/locked.txt", "").c_str(), 0);
  dir.WriteFile("folder/a.mac", "");
  chmod(dir.MakeDir("folder/sub").c_str(), 0);
  dir.WriteFile("hidden/a.mac", "");
  chmod(dir.MakeDir("hidden/.cache").c_str(), 0);

  EXPECT_EQ(scanWherePermissionsApply(base + "/file"), "failed to read file " + base + "/file/locked.cls: open " +
                                                           base + "/file/locked.cls: permission denied");
  // An unsupported file is never opened.
  EXPECT_EQ(scanWherePermissionsApply(base + "/unsupported"), "ok:1");
  EXPECT_EQ(scanWherePermissionsApply(base + "/folder"), "open " + base + "/folder/sub: permission denied");
  // A hidden folder is listed before it is skipped.
  EXPECT_EQ(scanWherePermissionsApply(base + "/hidden"), "open " + base + "/hidden/.cache: permission denied");
}

}  // namespace
}  // namespace docferry::scanner
