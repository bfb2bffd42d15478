// The password, user and endpoint from a file, standard input and the environment, through the
// built program against a fake IRIS server that insists on one user and password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;

struct CredentialsFixture {
  FakeIris iris{fakes::FakeIrisOptions{.user = "dev", .password = "s3cret-pass"}};
  TempDir dir;
  std::string sources = dir.MakeDir("src");
  CredentialsFixture() { dir.WriteFile("src/A.mac", "ROUTINE A\n"); }

  std::string passwordFile(const std::string& bytes, mode_t mode) const {
    std::string path = dir.WriteFile("secret/pw", bytes);
    chmod(path.c_str(), mode);
    return path;
  }
  ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) const {
    args.insert(args.begin(), {DocferryBinary(), "-dir", sources, "-compile=false"});
    return RunProcess(args, options);
  }
};

TEST(CredentialsEndToEnd, PasswordFromAFileOrStandardInput) {
  CredentialsFixture f;
  std::string file = f.passwordFile("s3cret-pass\r\n", 0600);
  ProcessResult fromFile = f.run({"-endpoint", f.iris.url(), "-user", "dev", "-pass-file", file});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_NE(fromFile.out.find("   ✓ Uploaded [A.mac]\n"), std::string::npos);

  ProcessResult fromInput = f.run({"-endpoint", f.iris.url(), "-user", "dev", "-pass-file", "-"},
                                  ProcessOptions{.input = "s3cret-pass\nignored\n"});
  EXPECT_EQ(fromInput.status, 0) << fromInput.err;
  EXPECT_EQ(fromInput.err, "");

  ProcessResult emptyInput =
      f.run({"-endpoint", f.iris.url(), "-user", "dev", "-pass-file", "-"}, ProcessOptions{.input = ""});
  EXPECT_EQ(emptyInput.status, 2);
  EXPECT_EQ(emptyInput.err,
            "❌ Error: password file - (standard input) has no password on its first line: write the password there\n");
}

TEST(CredentialsEndToEnd, AFileOthersMayReadOrTwoPasswordsAreRefusedBeforeAnyRequest) {
  CredentialsFixture f;
  std::string file = f.passwordFile("s3cret-pass\n", 0644);
  ProcessResult open = f.run({"-endpoint", f.iris.url(), "-user", "dev", "-pass-file", file});
  EXPECT_EQ(open.status, 2);
  EXPECT_EQ(open.out, "");
  EXPECT_EQ(open.err, "❌ Error: password file " + file + " can be read by other users (mode 0644): run chmod 600 " +
                          file + "\n");

  chmod(file.c_str(), 0600);
  ProcessResult both = f.run({"-endpoint", f.iris.url(), "-pass", "x", "-pass-file", file});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err, "❌ Error: -pass and -pass-file both give the password: keep only one of them\n");
  EXPECT_TRUE(f.iris.Requests().empty());
}

TEST(CredentialsEndToEnd, EnvironmentFillsWhatTheCommandLineLeavesOut) {
  CredentialsFixture f;
  const std::map<std::string, std::string> env = {
      {"DOCFERRY_ENDPOINT", f.iris.url()}, {"DOCFERRY_USER", "dev"}, {"DOCFERRY_PASS", "s3cret-pass"}};
  ProcessResult fromEnvironment = f.run({}, ProcessOptions{.envChanges = env});
  EXPECT_EQ(fromEnvironment.status, 0) << fromEnvironment.err;
  EXPECT_EQ(f.iris.RequestCount(), 2u);  // server information and one upload, both let in

  // A password on the command line beats the environment's, so this one is refused.
  ProcessResult commandLineWins = f.run({"-pass", "wrong"}, ProcessOptions{.envChanges = env});
  EXPECT_EQ(commandLineWins.status, 1);
  EXPECT_NE(commandLineWins.err.find("HTTP 401"), std::string::npos) << commandLineWins.err;
  EXPECT_EQ(commandLineWins.out.find("wrong"), std::string::npos);

  // The password file beats the environment.
  std::string file = f.passwordFile("s3cret-pass\n", 0600);
  ProcessResult fileWins = f.run({"-pass-file", file}, ProcessOptions{.envChanges = {{"DOCFERRY_ENDPOINT", f.iris.url()},
                                                                                    {"DOCFERRY_USER", "dev"},
                                                                                    {"DOCFERRY_PASS", "wrong"}}});
  EXPECT_EQ(fileWins.status, 0) << fileWins.err;
}

}  // namespace
}  // namespace docferry::testing
