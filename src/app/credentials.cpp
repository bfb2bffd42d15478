#include "app/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "net/secret_mask.h"
#include "util/cancel.h"

namespace docferry::app {
namespace {

// A password file is a line, not a document; anything longer is not what the user meant.
constexpr size_t kMaxPasswordFileBytes = 64 * 1024;

std::optional<std::string> nonEmpty(const EnvironmentLookup& environment, std::string_view name) {
  std::optional<std::string> value = environment(std::string(name));
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// For a pipe: waits until `fd` can be read (data, or the writer gone), the deadline passes or a
// cancel arrives. A FIFO that no writer has opened yet is not readable, so it is waited for.
Result<void> waitReadable(int fd, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit,
                          const std::string& shownName) {
  constexpr auto kSlice = std::chrono::milliseconds(50);  // how soon a cancel is seen
  while (true) {
    if (CancelRequested()) return Fail(fmt::format("reading the password from {} was cut short by a signal", shownName));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Fail(fmt::format("no password came from the pipe {} within {}: start what writes it first, or name a "
                              "regular file",
                              shownName, limitText(limit)));
    }
    pollfd watch{fd, POLLIN, 0};
    int ready = poll(&watch, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kSlice)).count()));
    if (ready < 0 && errno != EINTR) {
      return Fail(fmt::format("cannot read password file {}: {}", shownName, std::strerror(errno)));
    }
    if (ready > 0) return {};
  }
}

// Reads up to the first line end (or the end of the input, or the size bound). With a deadline
// the input is a pipe, read only once it has something to give.
Result<std::string> readFirstLine(int fd, const std::string& shownName,
                                  std::optional<std::chrono::milliseconds> pipeLimit = std::nullopt) {
  const auto deadline = std::chrono::steady_clock::now() + pipeLimit.value_or(std::chrono::milliseconds(0));
  std::string bytes;
  char buffer[4096];
  while (bytes.find('\n') == std::string::npos && bytes.size() < kMaxPasswordFileBytes) {
    if (pipeLimit) {
      if (auto readable = waitReadable(fd, deadline, *pipeLimit, shownName); !readable) {
        return std::unexpected(readable.error());
      }
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(fmt::format("cannot read password file {}: {}", shownName, std::strerror(errno)));
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  size_t end = bytes.find('\n');
  if (end != std::string::npos) bytes.resize(end);
  while (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  if (bytes.empty()) {
    return Fail(fmt::format("password file {} has no password on its first line: write the password there", shownName));
  }
  if (bytes.find('\0') != std::string::npos) {
    return Fail(fmt::format("password file {} holds a NUL byte on its first line, which no password can hold: write "
                            "the password as text",
                            shownName));
  }
  return bytes;
}

// Devices and sockets are no place for a password, and opening one can block or have effects.
std::optional<std::string> notAFileOrPipe(mode_t mode) {
  if (S_ISREG(mode) || S_ISFIFO(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

void ApplyEnvironmentDefaults(const cli::FlagSet& flags, Settings& settings, const EnvironmentLookup& environment) {
  if (!flags.WasSet("endpoint") && !flags.WasSet("atelier-url")) {
    if (auto value = nonEmpty(environment, kEndpointVariable)) settings.Endpoint = *value;
  }
  if (!flags.WasSet("user")) {
    if (auto value = nonEmpty(environment, kUserVariable)) settings.User = *value;
  }
}

Result<std::string> ReadPasswordFile(const std::string& path, std::chrono::milliseconds pipeLimit) {
  if (path == "-") {
    struct stat input {};
    const bool isPipe = fstat(STDIN_FILENO, &input) == 0 && S_ISFIFO(input.st_mode);
    return readFirstLine(STDIN_FILENO, "- (standard input)", isPipe ? std::optional(pipeLimit) : std::nullopt);
  }
  struct stat named {};
  if (stat(path.c_str(), &named) == 0) {
    if (std::optional<std::string> kind = notAFileOrPipe(named.st_mode)) {
      return Fail(fmt::format("password file {} is {}: name a regular file, a pipe, or - for standard input", path,
                              *kind));
    }
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none comes.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(fmt::format("cannot open password file {}: {}", path, std::strerror(errno)));
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    int error = errno;
    close(fd);
    return Fail(fmt::format("cannot read password file {}: {}", path, std::strerror(error)));
  }
  if (std::optional<std::string> kind = notAFileOrPipe(status.st_mode)) {
    close(fd);
    return Fail(fmt::format("password file {} is {}: name a regular file, a pipe, or - for standard input", path, *kind));
  }
  if ((status.st_mode & 077) != 0) {
    close(fd);
    return Fail(fmt::format("password file {} can be read by other users (mode {:04o}): run chmod 600 {}", path,
                            status.st_mode & 07777, path));
  }
  Result<std::string> line =
      readFirstLine(fd, path, S_ISFIFO(status.st_mode) ? std::optional(pipeLimit) : std::nullopt);
  close(fd);
  return line;
}

Result<void> ResolvePassword(const CommandLine& line, Settings& settings) {
  if (settings.PassFile.empty()) return {};
  if (line.PassOnCommandLine) {
    return Fail("-pass and -pass-file both give the password: keep only one of them");
  }
  Result<std::string> password = ReadPasswordFile(settings.PassFile);
  if (!password) return std::unexpected(password.error());
  settings.Password = std::move(*password);
  return {};
}

std::vector<std::string> RunSecrets(const Settings& settings) {
  std::vector<std::string> secrets;
  if (!settings.Password.empty()) secrets = net::BasicAuthSecrets(settings.User, settings.Password);
  if (!settings.GitlabToken.empty()) secrets.push_back(settings.GitlabToken);
  return secrets;
}

}  // namespace docferry::app
