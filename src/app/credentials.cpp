#include "app/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace docferry::app {
namespace {

// A password file is a line, not a document; anything longer is not what the user meant.
constexpr size_t kMaxPasswordFileBytes = 64 * 1024;

std::optional<std::string> nonEmpty(const EnvironmentLookup& environment, std::string_view name) {
  std::optional<std::string> value = environment(std::string(name));
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Reads up to the first line end (or the end of the input, or the size bound).
Result<std::string> readFirstLine(int fd, const std::string& shownName) {
  std::string bytes;
  char buffer[4096];
  while (bytes.find('\n') == std::string::npos && bytes.size() < kMaxPasswordFileBytes) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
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
  return bytes;
}

}  // namespace

void ApplyEnvironmentDefaults(const cli::FlagSet& flags, Settings& settings, const EnvironmentLookup& environment) {
  if (!flags.WasSet("endpoint") && !flags.WasSet("atelier-url")) {
    if (auto value = nonEmpty(environment, kEndpointVariable)) settings.endpoint = *value;
  }
  if (!flags.WasSet("user")) {
    if (auto value = nonEmpty(environment, kUserVariable)) settings.user = *value;
  }
  if (!flags.WasSet("pass") && settings.passFile.empty()) {
    if (auto value = nonEmpty(environment, kPasswordVariable)) settings.password = *value;
  }
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  if (path == "-") return readFirstLine(STDIN_FILENO, "- (standard input)");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(fmt::format("cannot open password file {}: {}", path, std::strerror(errno)));
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    int error = errno;
    close(fd);
    return Fail(fmt::format("cannot read password file {}: {}", path, std::strerror(error)));
  }
  if ((status.st_mode & 077) != 0) {
    close(fd);
    return Fail(fmt::format("password file {} can be read by other users (mode {:04o}): run chmod 600 {}", path,
                            status.st_mode & 07777, path));
  }
  Result<std::string> line = readFirstLine(fd, path);
  close(fd);
  return line;
}

Result<void> ResolvePassword(const CommandLine& line, Settings& settings) {
  if (settings.passFile.empty()) return {};
  if (line.passOnCommandLine) {
    return Fail("-pass and -pass-file both give the password: keep only one of them");
  }
  Result<std::string> password = ReadPasswordFile(settings.passFile);
  if (!password) return std::unexpected(password.error());
  settings.password = std::move(*password);
  return {};
}

}  // namespace docferry::app
