// docferry.toml comes with the repository and names the endpoint a password goes to, so it may
// point docferry only at secrets the runner set aside for it: variables named DOCFERRY_..., files
// inside DOCFERRY_SECRETS_DIR. A file naming GITLAB_TOKEN or ~/.git-credentials is refused
// before anything is sent, through the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;

struct Runner {
  // The server the file names; it would see whatever password the file points at.
  FakeIris iris{FakeIrisOptions{.user = "dev", .password = "s3cret-pass"}};
  TempDir root;
  std::string credentials = root.WriteFile("home/ci/.git-credentials", "https://ci:glpat-secret@gitlab.example\n");
  std::string secrets = root.MakeDir("secrets");
  std::string url = iris.url() + "/api/atelier";

  Runner() {
    chmod(credentials.c_str(), 0600);
    for (const char* file : {"secrets/iris.pw", "secrets/team/iris.pw"})
      chmod(root.WriteFile(file, "s3cret-pass\n").c_str(), 0600);
    EXPECT_EQ(symlink("../home/ci/.git-credentials", (secrets + "/escape.pw").c_str()), 0);
    root.WriteFile("repo/src/A.mac", "ROUTINE A\n");
  }

  ProcessResult run(const std::string& config, std::vector<std::string> args,
                    std::map<std::string, std::string> env = {}) const {
    root.WriteFile("repo/docferry.toml", config);
    args.insert(args.begin(), DocferryBinary());
    env.try_emplace("GITLAB_TOKEN", "glpat-secret");
    env.try_emplace("DOCFERRY_SECRETS_DIR", secrets);
    for (const char* variable : {"DOCFERRY_ENDPOINT", "DOCFERRY_USER", "DOCFERRY_PASS", "DOCFERRY_IRIS_PASS"})
      env.try_emplace(variable, "");
    return RunProcess(args, ProcessOptions{.envChanges = env, .workingDir = root.path() + "/repo"});
  }
};

TEST(ConfigSecretsEndToEnd, AReferenceToSecretsNotSetAsideForDocferryIsRefusedBeforeAnyRequest) {
  Runner r;
  const std::string target = "[targets.prod]\nendpoint = \"" + r.url + "\"\nuser = \"dev\"\n";
  const std::string outsideFolder = "which lies outside DOCFERRY_SECRETS_DIR (" + r.secrets +
                                    "), and a file kept with the sources may name only password files inside that "
                                    "folder; put the password file there and name it from there";
  struct Case {
    std::string config;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {target + "password_env = \"GITLAB_TOKEN\"\n", {"-plan", "-target", "prod"}, {},
       "docferry.toml:4: key \"password_env\" in [targets.prod] is refused: it names GITLAB_TOKEN, and a file kept "
       "with the sources may name only variables whose names start with DOCFERRY_, set aside for docferry; export "
       "the password as DOCFERRY_SOMETHING and name that"},
      {target + "password_file = \"../../../../home/ci/.git-credentials\"\n", {"-plan", "-target", "prod"}, {},
       "docferry.toml:4: key \"password_file\" in [targets.prod] is refused: it names "
       "../../../../home/ci/.git-credentials, " + outsideFolder},
      {target + "password_file = \"" + r.credentials + "\"\n", {"-plan", "-target", "prod"}, {},
       "docferry.toml:4: key \"password_file\" in [targets.prod] is refused: it names " + r.credentials + ", " +
           outsideFolder},
      {target + "password_file = \"escape.pw\"  # a link inside the folder, to the credentials\n",
       {"-plan", "-target", "prod"}, {},
       "docferry.toml:4: key \"password_file\" in [targets.prod] is refused: it names escape.pw, " + outsideFolder},
      // Without -target the file's [defaults] still give the endpoint and the password.
      {"[defaults]\nendpoint = \"" + r.url + "\"\nuser = \"dev\"\npass_file = \"../home/ci/.git-credentials\"\n",
       {"-plan", "-dir", "src"}, {},
       "docferry.toml:4: key \"pass_file\" in [defaults] is refused: it names ../home/ci/.git-credentials, " +
           outsideFolder},
      // GITLAB_TOKEN goes to the GitLab server the run reads from.
      {"[defaults]\ngitlab_url = \"" + r.iris.url() + "\"\n", {"-dry-run", "-gitlab-project", "group/app"}, {},
       "docferry.toml:2: key \"gitlab_url\" in [defaults] is refused: the GitLab token is sent to the server it "
       "names, and a file kept with the sources may not choose where a token goes; give -gitlab-url on the command "
       "line"},
      {target + "password_file = \"iris.pw\"\n", {"-plan", "-target", "prod"}, {{"DOCFERRY_SECRETS_DIR", ""}},
       "docferry.toml:4: key \"password_file\" in [targets.prod] is refused: it names iris.pw, and a file kept with "
       "the sources may name only password files inside the folder DOCFERRY_SECRETS_DIR names, which is not set; set "
       "DOCFERRY_SECRETS_DIR to the folder that holds docferry's password files and name the file from there"},
  };
  for (const Case& c : cases) {
    ProcessResult refused = r.run(c.config, c.args, c.env);
    EXPECT_EQ(refused.status, 2) << c.config;
    EXPECT_EQ(refused.out, "") << c.config;
    EXPECT_EQ(refused.err, "❌ Error: " + c.err + "\n") << c.config;
  }
  EXPECT_EQ(r.iris.RequestCount(), 0u);
}

TEST(ConfigSecretsEndToEnd, ReferencesToDocferrysOwnSecretsAreListedByNameAndUsed) {
  Runner r;
  const std::string endpoint = "endpoint = \"" + r.url + "\"\n";
  const std::string config = "[defaults]\ndir = \"src\"\nuser = \"dev\"\ncompile = false\n\n"
                             "[targets.env]\n" + endpoint + "password_env = \"DOCFERRY_IRIS_PASS\"\n\n"
                             "[targets.file]\n" + endpoint + "password_file = \"team/iris.pw\"\n\n"
                             "[targets.absolute]\n" + endpoint + "password_file = \"" + r.secrets + "/iris.pw\"\n";
  const std::map<std::string, std::string> env = {{"DOCFERRY_IRIS_PASS", "s3cret-pass"}};

  ProcessResult listed = r.run(config, {"-targets"}, env);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  auto row = [&](std::string name, std::string url, std::string ns, std::string user, std::string source) {
    return name + std::string(10 - name.size(), ' ') + url + std::string(r.url.size() + 2 - url.size(), ' ') + ns +
           std::string(11 - ns.size(), ' ') + user + std::string(6 - user.size(), ' ') + source + "\n";
  };
  EXPECT_EQ(listed.out, row("TARGET", "ENDPOINT", "NAMESPACE", "USER", "PASSWORD") +
                            row("env", r.url, "USER", "dev", "env DOCFERRY_IRIS_PASS") +
                            row("file", r.url, "USER", "dev", "file " + r.secrets + "/team/iris.pw") +
                            row("absolute", r.url, "USER", "dev", "file " + r.secrets + "/iris.pw"));
  EXPECT_EQ(r.iris.RequestCount(), 0u);

  // Each target authenticates with the password its reference leads to (the server insists on it).
  ProcessResult rollout = r.run(config, {"-target", "*"}, env);
  EXPECT_EQ(rollout.status, 0) << rollout.out << rollout.err;
  EXPECT_EQ(rollout.err, "");
  size_t uploads = 0;
  for (size_t at = rollout.out.find("   ✓ Uploaded [A.mac]\n"); at != std::string::npos;
       at = rollout.out.find("   ✓ Uploaded [A.mac]\n", at + 1))
    ++uploads;
  EXPECT_EQ(uploads, 3u) << rollout.out;
  for (const ProcessResult* result : {&listed, &rollout})
    EXPECT_EQ((result->out + result->err).find("s3cret-pass"), std::string::npos);
}

}  // namespace
}  // namespace docferry::testing
