/*
 * Gives tests temporary folders that clean up after themselves and a way to run a child process
 * and collect its output and exit status. RunProcess prepares environment, pipes and an optional
 * terminal, spawns the child, writes its input, then drains both output streams until they close
 * before it reaps the child. An optional observer runs on its own thread meanwhile, and
 * RunProcessSignalledWhen uses it to send a signal at a chosen moment. Setup failures are thrown
 * as std::runtime_error.
 */
#include "test_support.h"

#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace docferry::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string pattern = (fs::temp_directory_path() / "docferry-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Every filesystem call here takes an error_code, so cleanup does not throw filesystem errors out
// of a destructor; what cannot be removed is left behind.
TempDir::~TempDir() {
  std::error_code ignored;
  // Give back permissions a test may have taken away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Rights are added before the iterator moves on, so the next increment can enter a folder that
    // had none. Links are left out because changing permissions follows them and would alter the
    // target, perhaps outside this folder.
    if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

// Creates missing parent folders, replaces an existing file and returns the full path, so a caller
// can pass it straight to chmod. relPath must be relative: joining an absolute path would discard
// path_.
std::string TempDir::WriteFile(const std::string& relPath, const std::string& bytes) const {
  fs::path full = fs::path(path_) / relPath;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return full.string();
}

std::string TempDir::MakeDir(const std::string& relPath) const {
  fs::path full = fs::path(path_) / relPath;
  fs::create_directories(full);
  return full.string();
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& envChanges,
                         const std::string& workingDir) {
  return RunProcess(argv, ProcessOptions{.envChanges = envChanges, .workingDir = workingDir});
}

namespace {

// Merges the changes into a copy of this process's environment, so each name occurs once. An empty
// value removes the variable, which means a variable cannot be set to empty this way.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& envChanges) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Only the first "=" separates: "A=b=c" gives the name A and the value "b=c".
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : envChanges) {
    if (value.empty())
      env.erase(name);
    else
      env[name] = value;
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  return envStrings;
}

// A pseudo-terminal in raw mode, so what the child writes arrives byte for byte ("\n" is not
// turned into "\r\n").
void openTerminal(int& master, int& slave) {
  termios raw{};
  cfmakeraw(&raw);
  winsize size{};
  // A fixed size keeps output that depends on the width independent of the terminal the tests run
  // in.
  size.ws_row = 24;
  size.ws_col = 100;
  if (openpty(&master, &slave, nullptr, &raw, &size) != 0) throw std::runtime_error("openpty failed");
  // openpty cannot set this flag itself. The child keeps only the copies that dup2 makes, which do
  // not inherit it.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // envp and argp hold pointers into envStrings and args, so both vectors must stay unchanged
  // until the spawn is done.
  std::vector<std::string> envStrings = childEnvironment(options.envChanges);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  // Close-on-exec keeps the original descriptors out of the child. If it inherited the write end
  // of its own input pipe, it would never see the end of its input.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.input && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int master = -1, slave = -1;
  if (options.terminal != Terminal::None) openTerminal(master, slave);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input)
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // With BothStreams, standard output goes to the terminal as well, so its text arrives in
  // result.err, mixed with standard error, and result.out stays empty.
  posix_spawn_file_actions_adddup2(&actions, options.terminal == Terminal::BothStreams ? slave : outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.terminal != Terminal::None ? slave : errPipe[1], 2);
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path; a relative one is resolved after
  // the change of folder above.
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its copies of the child's ends; while it held them, the reads below would
  // never reach the end.
  close(outPipe[1]);
  close(errPipe[1]);
  if (slave >= 0) close(slave);
  if (options.input) close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (master >= 0) close(master);
    if (options.input) close(inPipe[1]);
    throw std::runtime_error("posix_spawn failed for " + argv[0]);
  }
  if (options.input) {
    // Small inputs only: written whole before any output is read.
    const std::string& input = *options.input;
    for (size_t written = 0; written < input.size();) {
      ssize_t n = write(inPipe[1], input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    // Closing the pipe signals end of input to a child that reads until then.
    close(inPipe[1]);
  }
  // The observer needs its own thread because this one must keep draining output; a child facing a
  // full pipe would block.
  std::thread observer;
  if (options.whileRunning) observer = std::thread(options.whileRunning, static_cast<int>(pid));

  ProcessResult result;
  int errSource = master >= 0 ? master : errPipe[0];
  if (master >= 0) close(errPipe[0]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errSource, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, which is how a finished stream drops out. A hang-up
      // sets revents too, so the end of a stream also reaches the read.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // End of a pipe, or EIO from a terminal whose other side every process has closed.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (observer.joinable()) observer.join();  // before the child is reaped, so its pid stays valid
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProcessResult RunProcessSignalledWhen(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                                      int signal, std::chrono::steady_clock::time_point* signalled) {
  ProcessOptions options;
  // Capturing by reference works because RunProcess joins the observer before it returns. If the
  // child ends before ready() is true, no signal is sent and *signalled keeps its old value.
  options.whileRunning = [&](int pid) {
    while (true) {
      // Ends with the child: WNOWAIT leaves it for RunProcess to reap.
      siginfo_t info{};
      // With WNOHANG the call also returns 0 while the child still runs, leaving si_pid at zero,
      // so the pid comparison tells the two cases apart.
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return;
      if (ready()) {
        kill(pid, signal);
        if (signalled != nullptr) *signalled = std::chrono::steady_clock::now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  return RunProcess(argv, options);
}

std::vector<std::string> UnderAddressSpaceLimit(size_t megabytes, const std::vector<std::string>& argv) {
  // ulimit -v counts in KiB, so 512 megabytes become 524288. exec replaces the shell, so the limit
  // carries over and the pid stays that of the program. The extra "sh" fills $0; without it the
  // first element of argv would be missing from "$@".
  std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -v " + std::to_string(megabytes * 1024) + " && exec \"$@\"",
                                      "sh"};
  limited.insert(limited.end(), argv.begin(), argv.end());
  return limited;
}

std::string DocferryBinary() { return DOCFERRY_BINARY; }

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace docferry::testing
