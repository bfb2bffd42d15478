// A file read whole while it may change: what the read saw is compared with the file's status
// before it, and a difference means another read.
#include "scanner/stable_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace docferry::scanner {
namespace {

TEST(ReadStableFile, ReadsAgainWhenTheFileChangedAndGivesUpWhenItKeepsChanging) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("A.mac", "ROUTINE A\n");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat now {};
  ASSERT_EQ(fstat(fd, &now), 0);

  Result<WholeFile> calm = ReadStableFile(fd, now, path, 3);
  ASSERT_TRUE(calm);
  EXPECT_TRUE(calm->Stable);
  EXPECT_EQ(calm->Bytes, "ROUTINE A\n");

  // A status taken before a write the read did not see: the first read does not match it.
  struct stat before = now;
  before.st_size = 4;
  before.st_mtim.tv_sec -= 10;
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  Result<WholeFile> again = ReadStableFile(fd, before, path, 3);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Stable);
  EXPECT_EQ(again->Bytes, "ROUTINE A\n");

  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  Result<WholeFile> oneTry = ReadStableFile(fd, before, path, 1);
  ASSERT_TRUE(oneTry);
  EXPECT_FALSE(oneTry->Stable);
  close(fd);
}

}  // namespace
}  // namespace docferry::scanner
