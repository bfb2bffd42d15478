// Small helpers shared by the test suites: temporary folders and running a program as a child
// process with its output captured.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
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

// Where a child's standard streams go, beyond the plain pipes of RunProcess.
enum class Terminal {
  None,            // standard output and standard error are pipes
  StandardError,   // standard error is a pseudo-terminal (raw mode, 100 columns); `err` is what it showed
  BothStreams,     // both are the same pseudo-terminal; `err` holds the whole screen stream, `out` nothing
};

struct ProcessOptions {
  std::map<std::string, std::string> envChanges;
  std::string workingDir;
  std::optional<std::string> input;  // written to standard input, then closed; /dev/null when absent
  Terminal terminal = Terminal::None;
  // Called on its own thread with the child's process id while the child runs (to send it a
  // signal, say); must return by itself.
  std::function<void(int pid)> whileRunning;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// Like RunProcess, but sends `signal` to the child once `ready()` turns true (it is asked every
// 10 ms while the child runs), as a user pressing Ctrl-C would. `signalled` tells when that
// happened, for tests that time what follows.
ProcessResult RunProcessSignalledWhen(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                                      int signal, std::chrono::steady_clock::time_point* signalled = nullptr);

// `argv` made to run under an address-space limit of `megabytes` (ulimit -v, through /bin/sh), for
// tests that show a run never holds some large thing whole. Builds with sanitizers reserve far
// more address space than such a limit allows: tests skip it there (kSanitized).
std::vector<std::string> UnderAddressSpaceLimit(size_t megabytes, const std::vector<std::string>& argv);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Path of the built docferry program.
std::string DocferryBinary();

}  // namespace docferry::testing
