// A real git repository made in a temporary folder with the git program, for the tests of the
// history reader: files written, committed, moved, branched and tagged as a developer would.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "test_support.h"

namespace docferry::history {

class GitFixture {
 public:
  GitFixture() {
    Git({"init", "-q", "-b", "main"});
    // Bytes go in and come out as written: no line-end conversion on any machine.
    Git({"config", "core.autocrlf", "false"});
  }
  const std::string& path() const { return dir_.path(); }

  // Runs git in the repository, without the machine's or the user's settings; the test fails
  // when git does.
  std::string Git(std::initializer_list<std::string> args) const {
    std::vector<std::string> argv{"git", "-C", dir_.path(), "-c", "user.name=Dev", "-c", "user.email=dev@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessResult result =
        testing::RunProcess(argv, {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    EXPECT_EQ(result.status, 0) << "git " << *args.begin() << ": " << result.err;
    return result.out;
  }
  void Write(const std::string& relPath, const std::string& bytes) const { dir_.WriteFile(relPath, bytes); }
  void CommitAll(const std::string& message) const {
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", message});
  }

 private:
  testing::TempDir dir_;
};

}  // namespace docferry::history
