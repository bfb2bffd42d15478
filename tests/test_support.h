// Small helpers shared by the test suites: temporary folders and running a program as a child
// process with its output captured.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace docferry::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes a file (creating its folders) at `relPath` below the folder; returns its full path.
  std::string WriteFile(const std::string& relPath, const std::string& bytes) const;
  std::string MakeDir(const std::string& relPath) const;

 private:
  std::string path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) with the given environment changes (an empty
// value unsets the variable), standard input closed, and waits for it to end.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& envChanges = {},
                         const std::string& workingDir = "");

// Like RunProcess, but sends `signal` to the child once `ready()` turns true (it is asked every
// 10 ms while the child runs), as a user pressing Ctrl-C would. `signalled` tells when that
// happened, for tests that time what follows.
ProcessResult RunProcessSignalledWhen(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                                      int signal, std::chrono::steady_clock::time_point* signalled = nullptr);

// Path of the built docferry program.
std::string DocferryBinary();

}  // namespace docferry::testing
