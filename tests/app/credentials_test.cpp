// Where the password, the user and the endpoint come from: the command line, the password
// file, the environment, the built-in default, in that order.
#include "app/credentials.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "test_support.h"

namespace docferry::app {
namespace {

using testing::TempDir;

struct FileCase {
  const char* name;
  std::string bytes;
  mode_t mode;
  std::optional<std::string> password;  // nullopt: refused
  std::string errorPart;
};

TEST(PasswordFile, ReadsTheFirstLineAndRefusesFilesOthersMayRead) {
  TempDir dir;
  const FileCase cases[] = {
      {"plain", "s3cret\n", 0600, "s3cret", ""},
      {"crlf and more lines", "s3cret\r\nsecond line\n", 0400, "s3cret", ""},
      {"no line end", "p@ss word", 0600, "p@ss word", ""},
      {"group may read", "s3cret\n", 0640, std::nullopt, "can be read by other users (mode 0640): run chmod 600 "},
      {"world may read", "s3cret\n", 0644, std::nullopt, "can be read by other users (mode 0644)"},
      {"others may only write", "s3cret\n", 0602, std::nullopt, "(mode 0602)"},
      {"empty", "", 0600, std::nullopt, "has no password on its first line"},
      {"empty first line", "\nsecond\n", 0600, std::nullopt, "has no password on its first line"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.WriteFile(std::string(c.name) + ".txt", c.bytes);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    Result<std::string> read = ReadPasswordFile(path);
    if (c.password) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.password);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message().find(c.errorPart), std::string::npos) << read.error().message();
      EXPECT_NE(read.error().message().find(path), std::string::npos);  // the message names the file
    }
  }
  Result<std::string> missing = ReadPasswordFile(dir.path() + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot open password file " + dir.path() + "/absent: No such file or directory");
}

struct PrecedenceCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string endpoint, user, password;
  std::string error;  // when the password cannot be settled
};

TEST(Credentials, CommandLineThenFileThenEnvironmentThenDefault) {
  TempDir dir;
  std::string file = dir.WriteFile("pass", "from-file\n");
  chmod(file.c_str(), 0600);
  const std::map<std::string, std::string> all = {
      {"DOCFERRY_ENDPOINT", "http://env:1"}, {"DOCFERRY_USER", "env-user"}, {"DOCFERRY_PASS", "env-pass"}};
  const std::string builtIn(kDefaultEndpoint);
  const PrecedenceCase cases[] = {
      {"built-in defaults", {}, {}, builtIn, "_SYSTEM", DOCFERRY_DEFAULT_PASSWORD, ""},
      {"environment", {}, all, "http://env:1", "env-user", "env-pass", ""},
      {"command line wins", {"-endpoint", "http://cli:1", "-user", "cli-user", "-pass", "cli-pass"}, all,
       "http://cli:1", "cli-user", "cli-pass", ""},
      {"alias counts as the endpoint", {"-atelier-url", "http://alias:1"}, all, "http://alias:1", "env-user",
       "env-pass", ""},
      {"a value equal to the default still wins", {"-user", "_SYSTEM", "-pass="}, all, "http://env:1", "_SYSTEM", "",
       ""},
      {"file beats environment", {"-pass-file", file}, all, "http://env:1", "env-user", "from-file", ""},
      {"empty variables count as unset",
       {},
       {{"DOCFERRY_ENDPOINT", ""}, {"DOCFERRY_USER", ""}, {"DOCFERRY_PASS", ""}},
       builtIn,
       "_SYSTEM",
       DOCFERRY_DEFAULT_PASSWORD,
       ""},
      {"both -pass and -pass-file", {"-pass", "x", "-pass-file", file}, {}, "", "", "",
       "-pass and -pass-file both give the password: keep only one of them"},
  };
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = [&c](const std::string& name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;  // set, possibly empty
    };
    CommandLine line = ParseCommandLine(c.args, environment);
    ASSERT_EQ(line.Parsed.Status, cli::ParseStatus::Parsed);
    Result<void> resolved = ResolvePassword(line, line.Settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(line.Settings.Endpoint, c.endpoint);
    EXPECT_EQ(line.Settings.User, c.user);
    EXPECT_EQ(line.Settings.Password, c.password);
  }
}

TEST(PasswordFile, PipesAreReadWithATimeLimitAndOtherKindsAreRefused) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  Result<std::string> noWriter = ReadPasswordFile(fifo, std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(noWriter);
  EXPECT_EQ(noWriter.error().message(), "no password came from the pipe " + fifo +
                                            " within 300ms: start what writes it first, or name a regular file");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));

  std::jthread writer([&fifo] {
    int fd = open(fifo.c_str(), O_WRONLY);
    (void)!write(fd, "from-", 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a line in two pieces
    (void)!write(fd, "a-pipe\nrest\n", 12);
    close(fd);
  });
  Result<std::string> written = ReadPasswordFile(fifo, std::chrono::seconds(10));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, "from-a-pipe");

  Result<std::string> device = ReadPasswordFile("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(),
            "password file /dev/null is a device: name a regular file, a pipe, or - for standard input");

  const std::string withNul = dir.WriteFile("nul", std::string("ab\0cd\n", 6));
  chmod(withNul.c_str(), 0600);
  Result<std::string> nul = ReadPasswordFile(withNul);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "password file " + withNul +
                                       " holds a NUL byte on its first line, which no password can hold: write the "
                                       "password as text");
}

}  // namespace
}  // namespace docferry::app
