// A real git repository made in a temporary folder with the git program, for the tests of the
// history reader: files written, committed, moved, branched and tagged as a developer would.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace docferry::history {

// The git program found on PATH (processes are started by path, not looked up).
inline std::string GitProgram() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/git";
}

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
    std::vector<std::string> argv{GitProgram(), "-C", dir_.path(), "-c", "user.name=Dev", "-c", "user.email=dev@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessResult result =
        testing::RunProcess(argv, std::map<std::string, std::string>{{"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                                      {"GIT_CONFIG_NOSYSTEM", "1"}});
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
