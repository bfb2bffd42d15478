// The tree the watch keeps between cycles: the scan's order, and which documents a change
// leaves behind.
#include "watch/source_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "scanner/scan.h"
#include "test_support.h"

namespace docferry::watch {
namespace {

using testing::TempDir;

std::vector<std::string> pathsOf(const std::vector<scanner::FileItem>& files) {
  std::vector<std::string> paths;
  for (const scanner::FileItem& item : files) paths.push_back(item.RelPath);
  return paths;
}

TEST(SourceTree, KeepsTheScansOrderAndTellsWhatIsGone) {
  TempDir dir;
  for (const char* path : {"Z.mac", "a/x.cls", "a-b.inc", "a.cls", "a/b/deep.inc", "b/c.mac"}) dir.WriteFile(path, "");
  dir.WriteFile("a/Named.cls", "Class Demo.Named {}\n");

  // Files learnt one by one (the change set holds them in plain byte order) land where the
  // scan puts them.
  InotifyWatcher watcher(dir.path());
  ASSERT_TRUE(watcher.Start());
  SourceTree tree(watcher.watched(), scanner::SourceEncoding::Utf8);
  ChangeSet all;
  auto scanned = scanner::ScanLocalDirectory(dir.path());
  ASSERT_TRUE(scanned);
  for (const scanner::FileItem& item : *scanned) all.Files.insert(item.RelPath);
  TreeUpdate first = tree.Apply(all);
  EXPECT_EQ(pathsOf(tree.files()), pathsOf(*scanner::ScanLocalDirectory(dir.path())));
  EXPECT_EQ(first.Changed, pathsOf(tree.files()));
  EXPECT_TRUE(first.Gone.empty());

  // A class now declaring another name, a removed file and a removed folder.
  dir.WriteFile("a/Named.cls", "Class Demo.Other {}\n");
  ASSERT_EQ(unlink((dir.path() + "/Z.mac").c_str()), 0);
  std::filesystem::remove_all(dir.path() + "/b");
  ChangeSet later;
  later.Files = {"a/Named.cls", "Z.mac"};
  later.GoneFolders = {"b"};
  TreeUpdate update = tree.Apply(later);
  EXPECT_EQ(update.Changed, std::vector<std::string>{"a/Named.cls"});
  ASSERT_EQ(update.Gone.size(), 3u);
  EXPECT_EQ(update.Gone[0].DocName, "Z.mac");
  EXPECT_EQ(update.Gone[1].DocName, "Demo.Named.cls");
  EXPECT_EQ(update.Gone[1].RelPath, "a/Named.cls");
  EXPECT_EQ(update.Gone[2].DocName, "c.mac");
  EXPECT_EQ(pathsOf(tree.files()), pathsOf(*scanner::ScanLocalDirectory(dir.path())));
  EXPECT_EQ(tree.Find("a/Named.cls")->DocName, "Demo.Other.cls");
}

}  // namespace
}  // namespace docferry::watch
