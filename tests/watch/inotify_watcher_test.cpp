// The watcher's set-up: the folders it watches (those the scan enters), and the stop when the
// system's watch limit is met rather than a watch with part of the tree unwatched.
#include "watch/inotify_watcher.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>

#include "test_support.h"

namespace docferry::watch {
namespace {

using testing::TempDir;

TEST(InotifyWatcher, WatchesTheFoldersTheScanEntersAndStopsAtTheWatchLimit) {
  TempDir dir;
  dir.WriteFile("a/x.cls", "");
  dir.WriteFile("a/b/y.mac", "");
  dir.WriteFile(".git/objects/z.cls", "");  // hidden: neither scanned nor watched
  dir.MakeDir("c");

  InotifyWatcher all(dir.path());
  ASSERT_TRUE(all.Start());
  EXPECT_EQ(all.watchCount(), 4u);  // the root, a, a/b and c

  InotifyWatcher limited(dir.path(), 3);
  auto started = limited.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("the system's limit of inotify watches is reached "
                                           "(fs.inotify.max_user_watches = "),
            std::string::npos)
      << started.error().message();
  EXPECT_NE(started.error().message().find("sudo sysctl fs.inotify.max_user_watches="), std::string::npos);
}

TEST(InotifyWatcher, AFolderMadeLaterIsWatchedAndItsFilesReported) {
  TempDir dir;
  InotifyWatcher watcher(dir.path());
  ASSERT_TRUE(watcher.Start());
  dir.WriteFile("n/m/late.cls", "Class A.B {}");
  dir.WriteFile("n/notes.txt", "");

  ChangeSet changes;
  pollfd wait{watcher.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 5000), 1);
  auto collected = watcher.Collect(changes);
  ASSERT_TRUE(collected);
  EXPECT_TRUE(*collected);
  EXPECT_EQ(changes.Files, (std::set<std::string>{"n/m/late.cls"}));
  EXPECT_EQ(watcher.watchCount(), 3u);

  std::filesystem::remove_all(dir.path() + "/n");
  ASSERT_EQ(poll(&wait, 1, 5000), 1);
  changes.clear();
  ASSERT_TRUE(watcher.Collect(changes));
  EXPECT_TRUE(changes.GoneFolders.contains("n"));
  EXPECT_EQ(watcher.watchCount(), 1u);
}

}  // namespace
}  // namespace docferry::watch
