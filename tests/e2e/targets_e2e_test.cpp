// docferry.toml and -target through the built program: defaults under the command line, the
// file's mistakes named by line and key, the -targets listing, the options -target refuses, the
// password sources, and rollouts to three targets on two fake IRIS servers, one after another
// and at once, with their exit statuses, reports and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "fakes/fake_iris.h"
#include "history/git_fixture.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;
using fakes::Reply;

const std::string kVersionLine =
    "IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 2024 16:01:42 EDT";

// The TIME column of the closing table changes from run to run.
std::string withoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+(\\.[0-9])?(ms|s)\n"), "<t>\n");
}

struct Fleet {
  explicit Fleet(std::chrono::milliseconds latency = std::chrono::milliseconds(0))
      : dev(FakeIrisOptions{.user = "dev", .password = "dev-pw", .latency = latency,
                            .namespaces = {"%SYS", "USER", "APP"}}),
        hosting(FakeIrisOptions{.user = "adm", .password = "adm-pw", .latency = latency,
                                .namespaces = {"%SYS", "USER", "ACME", "GLOBEX"}}) {
    dir.WriteFile("src/A.mac", "ROUTINE A\n");
    pwFile = dir.WriteFile("secret/adm.pw", "adm-pw\n");
    chmod(pwFile.c_str(), 0600);
  }

  // One server for development, one hosting a namespace per customer; each insists on its user.
  FakeIris dev;
  FakeIris hosting;
  TempDir dir;
  std::string pwFile;

  std::string devURL() const { return dev.url() + "/api/atelier"; }
  std::string hostingURL() const { return hosting.url() + "/api/atelier"; }

  // A file with defaults and three targets, dev first; customers is one table of two namespaces.
  std::string standardFile() const {
    return "[defaults]\n"
           "dir = \"src\"\n"
           "compile_flags = \"cuk\"\n"
           "\n"
           "[targets.dev]\n"
           "endpoint = \"" + devURL() + "\"\n"
           "ns = \"APP\"\n"
           "user = \"dev\"\n"
           "password_env = \"DOCFERRY_DEV_PW\"\n"
           "\n"
           "[targets.customers]\n"
           "endpoint = \"" + hostingURL() + "\"\n"
           "namespaces = [\"ACME\", \"GLOBEX\"]\n"
           "user = \"adm\"\n"
           "password_file = \"adm.pw\"\n"  // in DOCFERRY_SECRETS_DIR
           "concurrency = 2\n";
  }

  void writeConfig(const std::string& text) const { dir.WriteFile("docferry.toml", text); }

  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    Terminal terminal = Terminal::None) const {
    args.insert(args.begin(), DocferryBinary());
    for (const char* variable : {"DOCFERRY_ENDPOINT", "DOCFERRY_USER", "DOCFERRY_PASS", "DOCFERRY_DEV_PW"})
      env.try_emplace(variable, "");  // unset unless the test sets it
    env.try_emplace("DOCFERRY_SECRETS_DIR", "secret");  // where the runner keeps the password files
    return RunProcess(args, ProcessOptions{.envChanges = env, .workingDir = dir.path(), .terminal = terminal});
  }
};

// What the gathering of the fleet's one file prints, once for the whole run.
const std::string kGathered =
    "📁 Scanning local directory: src\n"
    "🔍 Discovered 1 file(s) for upload:\n"
    "   • A.mac  ➔  [IRIS Doc: A.mac]\n";

// A target's block: its header, then what a deploy of A.mac into `ns` prints without a compile.
std::string uploadedBlock(const std::string& name, const std::string& url, const std::string& ns) {
  return "\n🎯 Target " + name + ": " + url + " · namespace " + ns + "\n" +
         "✅ Connected to InterSystems IRIS: " + kVersionLine + " (Namespace: " + ns + ")\n" +
         "\n"
         "📤 Uploading 1 document(s) to namespace '" + ns + "'...\n"
         "   ✓ Uploaded [A.mac]\n";
}

TEST(TargetsEndToEnd, FileMistakesAreNamedByFileLineAndKey) {
  struct Case {
    std::string file;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"[defaults]\nns = \"APP\"\n\n[targets.prod]\npasword_env = \"X\"\n",
       "❌ Error: docferry.toml:5: unknown key \"pasword_env\" in [targets.prod]: write an option's name with _ for - "
       "(compile_flags), or password_env, password_file, namespaces\n"},
      {"[defaults]\nconcurrency = \"8\"\n",
       "❌ Error: docferry.toml:2: key \"concurrency\" in [defaults] must be an integer, not a string\n"},
      {"[targets.prod]\nendpoint = \"http://127.0.0.1:1/api/atelier\"\npassword = \"hunter2\"\n",
       "❌ Error: docferry.toml:3: key \"password\" in [targets.prod] is refused: a password does not belong in a file "
       "kept with the sources; name an environment variable with password_env, or a file outside the repository with "
       "password_file\n"},
      {"[defaults]\npass = \"hunter2\"\n",
       "❌ Error: docferry.toml:2: key \"pass\" in [defaults] is refused: a password does not belong in a file kept "
       "with the sources; name an environment variable with password_env, or a file outside the repository with "
       "password_file\n"},
      {"[targets.prod]\nskip_unchanged = \"yes\"\n",
       "❌ Error: docferry.toml:2: key \"skip_unchanged\" in [targets.prod] must be true or false, not a string\n"},
      {"[targets.prod]\ndir = \"other\"\n",
       "❌ Error: docferry.toml:2: key \"dir\" in [targets.prod] cannot differ between targets: it applies to the whole "
       "run, whose sources are read once for every target; put it in [defaults]\n"},
      {"[targets.shop]\nns = \"A\"\nnamespaces = [\"B\"]\n",
       "❌ Error: docferry.toml:3: [targets.shop] gives both ns and namespaces: keep one of them\n"},
      {"[targets.shop]\nnamespaces = [\"B\", 7]\n",
       "❌ Error: docferry.toml:2: key \"namespaces\" in [targets.shop] must be a list of strings, but holds an "
       "integer\n"},
      {"[defaults]\nns = \"APP\"\n[server]\nhost = \"x\"\n",
       "❌ Error: docferry.toml:3: unknown key \"server\": the file holds a [defaults] table and [targets.NAME] "
       "tables\n"},
  };
  for (const Case& c : cases) {
    Fleet f;
    f.writeConfig(c.file);
    ProcessResult listed = f.run({"-targets"});
    EXPECT_EQ(listed.status, 2) << c.file;
    EXPECT_EQ(listed.out, "") << c.file;
    EXPECT_EQ(listed.err, c.err) << c.file;
  }

  Fleet f;  // a TOML syntax error names line and column
  f.writeConfig("[defaults]\nns = APP\n");
  ProcessResult broken = f.run({"-dry-run"});
  EXPECT_EQ(broken.status, 2);
  EXPECT_TRUE(broken.err.starts_with("❌ Error: docferry.toml:2:6: ")) << broken.err;

  ProcessResult missing = f.run({"-config", "nowhere.toml", "-targets"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "❌ Error: -config names \"nowhere.toml\", which does not exist: name your docferry.toml, or "
                         "leave -config out to read the one in the current folder\n");
}

TEST(TargetsEndToEnd, ListingShowsWhereEachPasswordComesFromNeverASecret) {
  Fleet f;
  f.writeConfig(f.standardFile() +
                "\n[targets.mirror]\nendpoint = \"http://adm:hunter2@127.0.0.1:9/api/atelier\"\n");
  ProcessResult listed = f.run({"-targets"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  const std::string devURL = f.devURL(), hostURL = f.hostingURL();
  const size_t width = std::max(hostURL.size(), std::string("http://adm:xxxxx@127.0.0.1:9/api/atelier").size());
  auto row = [&](std::string name, std::string url, std::string ns, std::string user, std::string source) {
    return name + std::string(18 - name.size(), ' ') + url + std::string(width + 2 - url.size(), ' ') + ns +
           std::string(11 - ns.size(), ' ') + user + std::string(9 - user.size(), ' ') + source + "\n";
  };
  EXPECT_EQ(listed.out, row("TARGET", "ENDPOINT", "NAMESPACE", "USER", "PASSWORD") +
                            row("dev", devURL, "APP", "dev", "env DOCFERRY_DEV_PW") +
                            row("customers/ACME", hostURL, "ACME", "adm", "file secret/adm.pw") +
                            row("customers/GLOBEX", hostURL, "GLOBEX", "adm", "file secret/adm.pw") +
                            row("mirror", "http://adm:xxxxx@127.0.0.1:9/api/atelier", "USER", "_SYSTEM",
                                "built-in default"));
  EXPECT_EQ(listed.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(f.dev.RequestCount() + f.hosting.RequestCount(), 0u);

  ProcessResult none = f.run({"-targets", "-config", "/dev/null"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "/dev/null names no targets: add a [targets.NAME] table for each server and namespace\n");

  TempDir elsewhere;  // no docferry.toml there
  ProcessResult noFile = RunProcess({DocferryBinary(), "-targets"}, {}, elsewhere.path());
  EXPECT_EQ(noFile.status, 2);
  EXPECT_EQ(noFile.err, "❌ Error: -targets lists the targets of docferry.toml, and there is none in the current "
                        "folder: write one, or name it with -config FILE\n");
}

TEST(TargetsEndToEnd, DefaultsFillWhatTheCommandLineLeavesOut) {
  Fleet f;
  f.writeConfig("[defaults]\ndir = \"src\"\nns = \"APP\"\nendpoint = \"" + f.devURL() +
                "\"\nuser = \"dev\"\npassword_env = \"DOCFERRY_DEV_PW\"\ncompile = false\n");
  ProcessResult preview = f.run({"-dry-run"});
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out, kGathered + "\n🚀 Dry-run enabled. Skipping upload and compilation.\n");

  ProcessResult fromFile = f.run({}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_TRUE(f.dev.StoredDocument("APP", "A.mac").has_value());
  EXPECT_EQ(f.dev.LastCompiledDocuments().size(), 0u);  // compile = false

  // The command line wins over [defaults], and the file's endpoint over DOCFERRY_ENDPOINT.
  ProcessResult commandLine = f.run({"-ns", "USER", "-compile"},
                                    {{"DOCFERRY_DEV_PW", "dev-pw"}, {"DOCFERRY_ENDPOINT", "http://127.0.0.1:1/api/atelier"}});
  EXPECT_EQ(commandLine.status, 0) << commandLine.err;
  EXPECT_TRUE(f.dev.StoredDocument("USER", "A.mac").has_value());
  EXPECT_EQ(f.dev.LastCompiledDocuments(), std::vector<std::string>{"A.mac"});

  // [defaults] names a password variable that is not set: told before anything is sent.
  ProcessResult unset = f.run({});
  EXPECT_EQ(unset.status, 2);
  EXPECT_EQ(unset.err, "❌ Error: docferry.toml [defaults]: password_env names DOCFERRY_DEV_PW, which is not set or empty: "
                       "export the password in it before the run\n");
}

TEST(TargetsEndToEnd, RequestsTheCommandLineCannotMakeClearAreRefusedBeforeAnyRequest) {
  Fleet f;
  f.writeConfig(f.standardFile());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  auto conflict = [](const std::string& option) {
    return "❌ Error: " + option + " cannot be used with -target: each target names its server, namespace, user and "
           "password in docferry.toml; drop " + option + ", or drop -target\n";
  };
  const std::vector<Case> cases = {
      {{"-target", "dev", "-endpoint", "http://127.0.0.1:1/api/atelier"}, conflict("-endpoint")},
      {{"-target", "dev", "-atelier-url", "http://127.0.0.1:1/api/atelier"}, conflict("-atelier-url")},
      {{"-user", "x", "-target", "dev"}, conflict("-user")},
      {{"-target", "dev", "-pass", "x"}, conflict("-pass")},
      {{"-target", "dev", "-pass-file", "secret/adm.pw"}, conflict("-pass-file")},
      {{"-target", "dev", "-ns", "USER"}, conflict("-ns")},
      {{"-target", "dev,prod-*"},
       "❌ Error: no target in docferry.toml matches \"prod-*\": its targets are dev, customers/ACME, "
       "customers/GLOBEX (-targets lists them)\n"},
      {{"-target", "dev,"},
       "❌ Error: -target \"dev,\" holds an empty name: write names or patterns separated by single commas\n"},
      {{"-target", "dev", "-target", "customers/*", "-watch"},
       "❌ Error: -watch follows one target: select a single one with -target\n"},
      {{"-target", "*", "-pull", "*.mac"},
       "❌ Error: -pull writes one namespace's documents into -dir: select a single target with -target\n"},
      {{"-target", "dev", "-target-parallel", "0"}, "❌ Error: -target-parallel must be at least 1, not 0\n"},
      {{"-target", "dev"},  // DOCFERRY_DEV_PW is not set
       "❌ Error: target dev: password_env names DOCFERRY_DEV_PW, which is not set or empty: export the password in it before "
       "the run\n"},
  };
  for (const Case& c : cases) {
    ProcessResult refused = f.run(c.args);
    EXPECT_EQ(refused.status, 2) << c.args[1];
    EXPECT_EQ(refused.out, "") << c.args[1];
    EXPECT_EQ(refused.err, c.err) << c.args[1];
  }

  // The rules of -pass-file hold for password_file, for every target before the first starts.
  chmod(f.pwFile.c_str(), 0644);
  ProcessResult open = f.run({"-target", "*"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  EXPECT_EQ(open.status, 2);
  EXPECT_EQ(open.out, "");
  EXPECT_EQ(open.err, "❌ Error: target customers/ACME: password file secret/adm.pw can be read by other users (mode "
                      "0644): run chmod 600 secret/adm.pw\n");
  EXPECT_EQ(f.dev.RequestCount() + f.hosting.RequestCount(), 0u);

  TempDir elsewhere;  // no docferry.toml there
  ProcessResult noFile = RunProcess({DocferryBinary(), "-target", "dev", "-dir", "src"}, {}, elsewhere.path());
  EXPECT_EQ(noFile.status, 2);
  EXPECT_EQ(noFile.err, "❌ Error: -target names targets of docferry.toml, and there is none in the current folder: "
                        "write one, or name it with -config FILE\n");
}

TEST(TargetsEndToEnd, RolloutGathersOnceAndDeploysToEveryTargetInTheFilesOrder) {
  Fleet f;
  f.writeConfig(f.standardFile());
  // Named out of order, and customers by its table: deployed in the file's order all the same.
  ProcessResult rollout = f.run({"-target", "customers,dev", "-compile=false"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  EXPECT_EQ(rollout.status, 0) << rollout.err;
  EXPECT_EQ(rollout.err, "");
  EXPECT_EQ(withoutTimes(rollout.out),
            kGathered + uploadedBlock("dev", f.devURL(), "APP") +
                uploadedBlock("customers/ACME", f.hostingURL(), "ACME") +
                uploadedBlock("customers/GLOBEX", f.hostingURL(), "GLOBEX") +
                "\n"
                "TARGET            OUTCOME  UPLOADED  UNCHANGED  FAILED  COMPILE  TESTS  TIME\n"
                "dev               ok       1         0          0       -        -      <t>\n"
                "customers/ACME    ok       1         0          0       -        -      <t>\n"
                "customers/GLOBEX  ok       1         0          0       -        -      <t>\n");
  for (const auto& [server, ns] : {std::pair{&f.dev, "APP"}, {&f.hosting, "ACME"}, {&f.hosting, "GLOBEX"}})
    EXPECT_EQ(server->StoredDocument(ns, "A.mac"), std::vector<std::string>{"ROUTINE A"}) << ns;

  // The defaults' compile flags reach every target; the command line wins over them for all.
  ProcessResult compiled = f.run({"-target", "customers/GLOBEX"});
  EXPECT_EQ(compiled.status, 0) << compiled.err;
  EXPECT_NE(compiled.out.find("⚙️  Compiling 1 document(s) with flags 'cuk'...\n"), std::string::npos) << compiled.out;
  ProcessResult flags = f.run({"-target", "customers/GLOBEX", "-compile-flags", "ck"});
  EXPECT_NE(flags.out.find("⚙️  Compiling 1 document(s) with flags 'ck'...\n"), std::string::npos) << flags.out;

  // A dry run lists the sources once and contacts no target.
  const size_t requests = f.dev.RequestCount() + f.hosting.RequestCount();
  ProcessResult preview = f.run({"-target", "*", "-dry-run"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out, kGathered +
                             "\n🚀 Dry-run enabled. Skipping upload and compilation.\n"
                             "\n"
                             "TARGET            OUTCOME      UPLOADED  UNCHANGED  FAILED  COMPILE  TESTS  TIME\n"
                             "dev               not started  -         -          -       -        -      -\n"
                             "customers/ACME    not started  -         -          -       -        -      -\n"
                             "customers/GLOBEX  not started  -         -          -       -        -      -\n");
  EXPECT_EQ(f.dev.RequestCount() + f.hosting.RequestCount(), requests);
}

// -test runs each target's tests after its compile; the closing table gives each target's verdict.
TEST(TargetsEndToEnd, EachTargetRunsItsTests) {
  Fleet f;
  f.writeConfig(f.standardFile());
  f.dir.WriteFile("src/Demo/T.cls", "Class Demo.T Extends %UnitTest.TestCase\n{\n}\n");
  f.dev.AddTestClass({.name = "Demo.T", .methods = {{.name = "Works", .ending = fakes::TestEnding::Pass}}});
  f.hosting.AddTestClass({.name = "Demo.T", .methods = {{.name = "Works", .ending = fakes::TestEnding::Fail}}});
  ProcessResult run = f.run({"-target", "*", "-keep-going", "-test", "Demo.*"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  EXPECT_EQ(run.status, 2) << run.out << run.err;  // one target passed, two failed their tests
  EXPECT_EQ(f.dev.LastUnitTestRequest(), std::vector<std::string>{"Demo.T"});
  EXPECT_EQ(f.hosting.LastUnitTestRequest(), std::vector<std::string>{"Demo.T"});
  const std::string table = run.out.substr(run.out.rfind("\nTARGET"));
  EXPECT_TRUE(std::regex_search(table, std::regex("\ndev +ok +- +2 +0 +0 +ok +1 passed, 0 failed +")))
      << table;
  for (const char* target : {"customers/ACME", "customers/GLOBEX"}) {
    EXPECT_TRUE(std::regex_search(
        table, std::regex(std::string("\n") + target + " +failed +1 test\\(s\\) failed +2 +0 +0 +ok +0 passed, 1 failed +")))
        << table;
  }
}

TEST(TargetsEndToEnd, APlanShowsEachTargetsPlanAndChangesNothing) {
  Fleet f;
  f.writeConfig(f.standardFile());
  f.hosting.StoreDocument("ACME", "A.mac", {"ROUTINE A"});  // ACME has it already, as the folder does
  ProcessResult plan = f.run({"-target", "*", "-plan"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err, "");
  auto planned = [](const std::string& name, const std::string& url, const std::string& ns, bool isNew) {
    return "\n🎯 Target " + name + ": " + url + " · namespace " + ns + "\n" + "✅ Connected to InterSystems IRIS: " +
           kVersionLine + " (Namespace: " + ns + ")\n" + "\n🔎 Comparing 1 document(s) with the server's copies...\n" +
           (isNew ? "\n📝 A deploy would change namespace '" + ns + "':\n   ➕ New [A.mac]\n" +
                        "\n🧾 Plan: 1 new, 0 changed, 0 unchanged, 0 to delete\n"
                  : "\n🧾 Plan: 0 new, 0 changed, 1 unchanged, 0 to delete\n");
  };
  EXPECT_EQ(withoutTimes(plan.out),
            kGathered + planned("dev", f.devURL(), "APP", true) +
                planned("customers/ACME", f.hostingURL(), "ACME", false) +
                planned("customers/GLOBEX", f.hostingURL(), "GLOBEX", true) +
                "\n"
                "TARGET            OUTCOME  UPLOADED  UNCHANGED  FAILED  COMPILE  TESTS  TIME\n"
                "dev               ok       0         0          0       -        -      <t>\n"
                "customers/ACME    ok       0         1          0       -        -      <t>\n"
                "customers/GLOBEX  ok       0         0          0       -        -      <t>\n");
  EXPECT_FALSE(f.dev.StoredDocument("APP", "A.mac").has_value());
  EXPECT_FALSE(f.hosting.StoredDocument("GLOBEX", "A.mac").has_value());
}

// -plan -detailed-exitcode over a fleet: 2 when some target's plan would change something, 0
// when none would, 1 when a target failed.
TEST(TargetsEndToEnd, ADetailedPlanExitCodeSpeaksForTheWholeFleet) {
  struct Case {
    std::string name;
    bool everyoneHasIt;  // every namespace already holds A.mac as the folder has it
    std::string devPassword;
    int status;
  };
  for (const Case& c : {Case{"some plan changes something", false, "dev-pw", 2},
                        Case{"no plan changes anything", true, "dev-pw", 0},
                        Case{"a target failed", true, "wrong", 1}}) {
    SCOPED_TRACE(c.name);
    Fleet f;
    f.writeConfig(f.standardFile());
    if (c.everyoneHasIt) {
      f.dev.StoreDocument("APP", "A.mac", {"ROUTINE A"});
      for (const char* ns : {"ACME", "GLOBEX"}) f.hosting.StoreDocument(ns, "A.mac", {"ROUTINE A"});
    }
    ProcessResult plan =
        f.run({"-target", "*", "-keep-going", "-plan", "-detailed-exitcode"}, {{"DOCFERRY_DEV_PW", c.devPassword}});
    EXPECT_EQ(plan.status, c.status) << plan.out << plan.err;
  }
}

TEST(TargetsEndToEnd, AFailedTargetStopsTheRolloutUnlessKeepGoing) {
  Fleet f;
  f.writeConfig(f.standardFile());
  ProcessResult stopped = f.run({"-target", "*"}, {{"DOCFERRY_DEV_PW", "wrong"}});
  EXPECT_EQ(stopped.status, 1);  // no target succeeded
  EXPECT_EQ(f.hosting.RequestCount(), 0u);
  EXPECT_NE(stopped.err.find("🔑 The server refused the user \"dev\" with the password of target dev (env DOCFERRY_DEV_PW)."),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(stopped.err.find("wrong"), std::string::npos) << stopped.err;
  EXPECT_EQ(withoutTimes(stopped.out),
            kGathered + "\n🎯 Target dev: " + f.devURL() + " · namespace APP\n" +
                "\n"
                "TARGET            OUTCOME      REASON                             UPLOADED  UNCHANGED  FAILED  COMPILE  TESTS  TIME\n"
                "dev               failed       connect: HTTP 401 (login refused)  0         0          0       -        -      <t>\n"
                "customers/ACME    not started  after dev failed                   -         -          -       -        -      -\n"
                "customers/GLOBEX  not started  after dev failed                   -         -          -       -        -      -\n");

  ProcessResult kept = f.run({"-target", "*", "-keep-going"}, {{"DOCFERRY_DEV_PW", "wrong"}});
  EXPECT_EQ(kept.status, 2);  // some targets succeeded, one did not
  EXPECT_TRUE(f.hosting.StoredDocument("GLOBEX", "A.mac").has_value());
  EXPECT_TRUE(withoutTimes(kept.out).ends_with(
      "TARGET            OUTCOME  REASON                             UPLOADED  UNCHANGED  FAILED  COMPILE  TESTS  TIME\n"
      "dev               failed   connect: HTTP 401 (login refused)  0         0          0       -        -      <t>\n"
      "customers/ACME    ok       -                                  1         0          0       ok       -      <t>\n"
      "customers/GLOBEX  ok       -                                  1         0          0       ok       -      <t>\n"))
      << kept.out;

  // Two at a time: dev fails while ACME deploys; ACME ends, and GLOBEX is never started.
  Fleet slow(std::chrono::milliseconds(100));
  slow.writeConfig(slow.standardFile());
  ProcessResult atOnce = slow.run({"-target", "*", "-target-parallel", "2"}, {{"DOCFERRY_DEV_PW", "wrong"}});
  EXPECT_EQ(atOnce.status, 2);
  EXPECT_FALSE(slow.hosting.StoredDocument("GLOBEX", "A.mac").has_value());
  EXPECT_TRUE(withoutTimes(atOnce.out).ends_with(
      "TARGET            OUTCOME      REASON                             UPLOADED  UNCHANGED  FAILED  COMPILE  TESTS  TIME\n"
      "dev               failed       connect: HTTP 401 (login refused)  0         0          0       -        -      <t>\n"
      "customers/ACME    ok           -                                  1         0          0       ok       -      <t>\n"
      "customers/GLOBEX  not started  after dev failed                   -         -          -       -        -      -\n"))
      << atOnce.out;
}

TEST(TargetsEndToEnd, ExitStatusTellsHowManyTargetsSucceeded) {
  struct Case {
    std::string name;
    std::string devPassword, adminPassword;
    bool refuseOneUpload;  // the hosting server refuses B.mac: its targets succeed only in part
    int status;
  };
  const std::vector<Case> cases = {
      {"every target succeeded", "dev-pw", "adm-pw", false, 0},
      {"some uploads failed", "dev-pw", "adm-pw", true, 2},
      {"some targets failed", "wrong", "adm-pw", false, 2},
      {"none succeeded", "wrong", "wrong", false, 1},
  };
  for (const Case& c : cases) {
    Fleet f;
    f.dir.WriteFile("src/B.mac", "ROUTINE B\n");
    f.dir.WriteFile("secret/adm.pw", c.adminPassword + "\n");
    f.writeConfig(f.standardFile());
    if (c.refuseOneUpload) f.hosting.SetUploadReply("B.mac", Reply{.status = 423, .body = ""});
    ProcessResult run = f.run({"-target", "*", "-keep-going", "-compile=false"}, {{"DOCFERRY_DEV_PW", c.devPassword}});
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(f.hosting.StoredDocument("GLOBEX", "A.mac").has_value(), c.adminPassword == "adm-pw") << c.name;
  }
}

TEST(TargetsEndToEnd, EachPasswordSourceServesItsTarget) {
  Fleet f;
  // mirror names no password source: DOCFERRY_PASS serves it, and only it; dev's comes from its
  // variable, the customers' from their file.
  f.writeConfig(f.standardFile() + "\n[targets.mirror]\nendpoint = \"" + f.devURL() + "\"\nuser = \"dev\"\n");
  ProcessResult all = f.run({"-target", "*", "-compile=false"},
                            {{"DOCFERRY_DEV_PW", "dev-pw"}, {"DOCFERRY_PASS", "dev-pw"}, {"DOCFERRY_USER", "someone"},
                             {"DOCFERRY_ENDPOINT", "http://127.0.0.1:1/api/atelier"}});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err,
            "ℹ️  DOCFERRY_ENDPOINT is set but ignored: with -target each target's server and user come from "
            "docferry.toml.\n"
            "ℹ️  DOCFERRY_USER is set but ignored: with -target each target's server and user come from docferry.toml.\n");
  EXPECT_TRUE(f.dev.StoredDocument("USER", "A.mac").has_value());  // mirror's namespace: the built-in USER
  EXPECT_TRUE(f.dev.StoredDocument("APP", "A.mac").has_value());
  EXPECT_TRUE(f.hosting.StoredDocument("ACME", "A.mac").has_value());

  // DOCFERRY_PASS does not stand in for a target's own source.
  ProcessResult own = f.run({"-target", "dev", "-compile=false"}, {{"DOCFERRY_DEV_PW", "wrong"}, {"DOCFERRY_PASS", "dev-pw"}});
  EXPECT_EQ(own.status, 1);

  // A source in [defaults] serves every target that names none of its own.
  f.writeConfig("[defaults]\ndir = \"src\"\npassword_env = \"DOCFERRY_DEV_PW\"\n\n[targets.mirror]\nendpoint = \"" +
                f.devURL() + "\"\nuser = \"dev\"\nns = \"APP\"\n");
  ProcessResult fromDefaults = f.run({"-target", "mirror", "-compile=false"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  EXPECT_EQ(fromDefaults.status, 0) << fromDefaults.err;
}

TEST(TargetsEndToEnd, TargetsDeployedAtOnceKeepTheirOutputWhole) {
  Fleet f(std::chrono::milliseconds(150));  // slow enough that the three deployments overlap
  f.writeConfig(f.standardFile());
  ProcessResult parallel =
      f.run({"-target", "*", "-target-parallel", "3", "-compile=false"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  EXPECT_EQ(parallel.status, 0) << parallel.err;
  EXPECT_EQ(parallel.err, "");
  EXPECT_GE(f.hosting.MaxInFlight(), 2);  // ACME and GLOBEX were deployed at the same time

  // The blocks come in the order the targets ended; each is whole, exactly as deployed alone.
  const std::string out = withoutTimes(parallel.out);
  ASSERT_TRUE(out.starts_with(kGathered)) << out;
  const size_t table = out.find("\nTARGET ");
  ASSERT_NE(table, std::string::npos) << out;
  std::string blocks = out.substr(kGathered.size(), table - kGathered.size());
  for (const std::string& block : {uploadedBlock("dev", f.devURL(), "APP"),
                                   uploadedBlock("customers/ACME", f.hostingURL(), "ACME"),
                                   uploadedBlock("customers/GLOBEX", f.hostingURL(), "GLOBEX")}) {
    const size_t at = blocks.find(block);
    ASSERT_NE(at, std::string::npos) << "missing or broken:\n" << block << "in:\n" << out;
    blocks.erase(at, block.size());
  }
  EXPECT_EQ(blocks, "");  // nothing besides the three blocks
  EXPECT_EQ(out.substr(table),
            "\n"
            "TARGET            OUTCOME  UPLOADED  UNCHANGED  FAILED  COMPILE  TESTS  TIME\n"
            "dev               ok       1         0          0       -        -      <t>\n"
            "customers/ACME    ok       1         0          0       -        -      <t>\n"
            "customers/GLOBEX  ok       1         0          0       -        -      <t>\n");
}

// Targets deployed at once from one work tree each add their uploads to its record of deploys,
// none writing over what another wrote.
TEST(TargetsEndToEnd, TargetsDeployedAtOnceAllLandInTheWorkTreesRecord) {
  Fleet f(std::chrono::milliseconds(150));
  f.writeConfig(f.standardFile());
  for (std::vector<std::string> git : {std::vector<std::string>{"init", "-q"}, {"add", "."},
                                       {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "a"}}) {
    git.insert(git.begin(), {history::GitProgram(), "-C", f.dir.path()});
    ASSERT_EQ(RunProcess(git, std::map<std::string, std::string>{{"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                                 {"GIT_CONFIG_NOSYSTEM", "1"}})
                  .status,
              0);
  }
  for (int round = 0; round < 2; ++round) {  // the second adds to a record that already exists
    ProcessResult parallel =
        f.run({"-target", "*", "-target-parallel", "3", "-compile=false"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
    ASSERT_EQ(parallel.status, 0) << parallel.err;
    const nlohmann::json record = nlohmann::json::parse(ReadWholeFile(f.dir.path() + "/.git/docferry/deployed.json"));
    std::set<std::string> remembered;
    for (const nlohmann::json& target : record["targets"])
      if (target["documents"].contains("A.mac")) remembered.insert(target["namespace"].get<std::string>());
    EXPECT_EQ(remembered, (std::set<std::string>{"APP", "ACME", "GLOBEX"})) << record.dump();
  }
}

TEST(TargetsEndToEnd, OnATerminalTheStatusLineShowsTheTargetsRunningAtOnce) {
  Fleet f(std::chrono::milliseconds(150));
  f.writeConfig(f.standardFile());
  ProcessResult piped =
      f.run({"-target", "*", "-target-parallel", "3", "-compile=false"}, {{"DOCFERRY_DEV_PW", "dev-pw"}});
  ProcessResult shown = f.run({"-target", "*", "-target-parallel", "3", "-compile=false"},
                              {{"DOCFERRY_DEV_PW", "dev-pw"}, {"TERM", "xterm"}}, Terminal::StandardError);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(withoutTimes(shown.out).size(), withoutTimes(piped.out).size());  // standard output as on a pipe
  // Some drawing of the status line names two targets side by side, each with its progress.
  const std::regex twoTargets("\r(dev|customers/ACME|customers/GLOBEX): [^\r|]+ \\| (dev|customers/ACME|customers/GLOBEX): ");
  EXPECT_TRUE(std::regex_search(shown.err, twoTargets)) << shown.err;
  EXPECT_EQ(shown.err.find("\n🎯"), std::string::npos) << shown.err;  // nothing but the status line there
}

TEST(TargetsEndToEnd, ReportAndJUnitHoldEveryTarget) {
  Fleet f;
  f.writeConfig(f.standardFile());
  const std::string report = f.dir.path() + "/report.json", junit = f.dir.path() + "/junit.xml";
  ProcessResult stopped = f.run({"-target", "*", "-report", report, "-junit", junit}, {{"DOCFERRY_DEV_PW", "wrong"}});
  EXPECT_EQ(stopped.status, 1);
  nlohmann::json json = nlohmann::json::parse(ReadWholeFile(report));
  EXPECT_EQ(json["exit_status"], 1);
  ASSERT_EQ(json["targets"].size(), 3u) << json.dump(2);
  EXPECT_EQ(json["targets"][0]["name"], "dev");
  EXPECT_EQ(json["targets"][0]["outcome"], "failed");
  EXPECT_EQ(json["targets"][0]["report"]["namespace"], "APP");
  EXPECT_EQ(json["targets"][0]["report"]["exit_status"], 1);
  EXPECT_EQ(json["targets"][1]["name"], "customers/ACME");
  EXPECT_EQ(json["targets"][1]["outcome"], "not started");
  EXPECT_TRUE(json["targets"][1]["report"].is_null());
  EXPECT_EQ(ReadWholeFile(report).find("wrong"), std::string::npos);  // no password in the report

  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(ReadWholeFile(junit).c_str()));
  std::vector<std::string> suites;
  for (pugi::xml_node suite : xml.child("testsuites").children("testsuite"))
    suites.push_back(std::string(suite.attribute("name").value()) + " " + suite.attribute("errors").value() + "/" +
                     suite.attribute("skipped").value());
  // dev: the run's error, and its document skipped; the others skipped as not started.
  EXPECT_EQ(suites, (std::vector<std::string>{"docferry:dev 1/1", "docferry:customers/ACME 0/1",
                                              "docferry:customers/GLOBEX 0/1"}));

  ProcessResult kept = f.run({"-target", "customers", "-report", report, "-junit", junit});
  EXPECT_EQ(kept.status, 0) << kept.err;
  json = nlohmann::json::parse(ReadWholeFile(report));
  ASSERT_EQ(json["targets"].size(), 2u);
  EXPECT_EQ(json["targets"][1]["outcome"], "ok");
  EXPECT_EQ(json["targets"][1]["report"]["counts"]["uploaded"], 1);
  EXPECT_EQ(json["targets"][1]["endpoint"], f.hostingURL());
  EXPECT_EQ(ReadWholeFile(report).find("adm-pw"), std::string::npos);
  ASSERT_TRUE(xml.load_string(ReadWholeFile(junit).c_str()));
  EXPECT_EQ(std::string(xml.child("testsuites").attribute("failures").value()), "0");
  EXPECT_EQ(std::string(xml.child("testsuites").last_child().attribute("name").value()), "docferry:customers/GLOBEX");
}

// The cells of `target`'s row of the closing table at the end of `out`.
std::vector<std::string> rowOf(const std::string& out, const std::string& target) {
  const size_t at = out.find("\n" + target + " ", out.rfind("\nTARGET "));
  if (at == std::string::npos) return {};
  const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  std::vector<std::string> cells;
  for (size_t pos = 0; pos < line.size();) {
    size_t gap = line.find("  ", pos);
    if (gap == std::string::npos) gap = line.size();
    cells.push_back(line.substr(pos, gap - pos));
    pos = line.find_first_not_of(' ', gap);
    if (pos == std::string::npos) break;
  }
  return cells;
}

TEST(TargetsEndToEnd, TheClosingTableSaysWhyATargetDidNotSucceed) {
  struct Case {
    std::string name;
    std::string devPassword;
    std::function<void(Fleet&)> arrange;
    std::vector<std::string> dev, acme;  // TARGET, OUTCOME and REASON of their rows
  };
  const std::vector<Case> cases = {
      {"a refused login", "wrong", [](Fleet&) {},
       {"dev", "failed", "connect: HTTP 401 (login refused)"}, {"customers/ACME", "ok", "-"}},
      {"a namespace the server lacks", "dev-pw",
       [](Fleet& f) {
         std::string file = f.standardFile();
         file.replace(file.find("ns = \"APP\""), 10, "ns = \"NOPE\"");
         f.writeConfig(file);
       },
       {"dev", "failed", "connect: namespace not on the server"}, {"customers/ACME", "ok", "-"}},
      {"an upload refused", "dev-pw", [](Fleet& f) { f.hosting.SetUploadReply("A.mac", Reply{.status = 423, .body = ""}); },
       {"dev", "ok", "-"}, {"customers/ACME", "failed", "all 1 upload(s) failed"}},
      {"a compile refused", "dev-pw", [](Fleet& f) { f.dev.SetCompileReply(Reply{.status = 500, .body = "oops"}); },
       {"dev", "failed", "compile: HTTP 500"}, {"customers/ACME", "ok", "-"}},
      {"nothing listening", "dev-pw",
       [](Fleet& f) {
         std::string file = f.standardFile();
         file.replace(file.find(f.devURL()), f.devURL().size(), "http://127.0.0.1:1/api/atelier");
         f.writeConfig(file);
       },
       {"dev", "failed", "connect: connection refused"}, {"customers/ACME", "ok", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet f;
    f.writeConfig(f.standardFile());
    c.arrange(f);
    ProcessResult run = f.run({"-target", "*", "-keep-going"}, {{"DOCFERRY_DEV_PW", c.devPassword}});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    std::vector<std::string> dev = rowOf(run.out, "dev"), acme = rowOf(run.out, "customers/ACME");
    dev.resize(3);
    acme.resize(3);
    EXPECT_EQ(dev, c.dev) << run.out;
    EXPECT_EQ(acme, c.acme) << run.out;
  }
}

// With both streams in one log (2>&1, or one terminal), a target deployed at once with others
// is named once above all its lines; on separate streams each stream names it.
TEST(TargetsEndToEnd, OneLogNamesEachTargetOnce) {
  Fleet f(std::chrono::milliseconds(50));
  f.writeConfig(f.standardFile());
  const std::vector<std::string> args = {"-target", "*", "-target-parallel", "2", "-keep-going", "-compile=false"};
  const std::map<std::string, std::string> env = {{"DOCFERRY_DEV_PW", "wrong"}, {"TERM", "dumb"}};
  const std::string devHeader = "\n🎯 Target dev: " + f.devURL() + " · namespace APP\n";
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string name;
    Terminal terminal;
    size_t inOut, inErr;  // the dev header's count on standard output and on standard error
  };
  for (const Case& c : {Case{"separate streams", Terminal::None, 1, 1}, Case{"one terminal", Terminal::BothStreams, 0, 1}}) {
    SCOPED_TRACE(c.name);
    ProcessResult run = f.run(args, env, c.terminal);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(count(run.out, devHeader), c.inOut) << run.out;
    EXPECT_EQ(count(run.err, devHeader), c.inErr) << run.err;
    // Its error follows its header, whichever way the streams go.
    const std::string all = run.out + run.err;
    EXPECT_LT(all.find(devHeader), all.find("💥 Error executing pipeline")) << all;
  }
}

TEST(TargetsEndToEnd, ASignalStopsTheRunningTargetAndStartsNoOther) {
  Fleet f(std::chrono::milliseconds(300));
  const std::string devPw = f.dir.WriteFile("secret/dev.pw", "dev-pw\n");
  chmod(devPw.c_str(), 0600);
  // Absolute paths: the signalled program runs in the test's own folder and environment.
  const std::string config = f.dir.WriteFile(
      "fleet.toml", "[defaults]\ndir = \"" + f.dir.path() + "/src\"\n\n[targets.dev]\nendpoint = \"" + f.devURL() +
                        "\"\nns = \"APP\"\nuser = \"dev\"\npassword_file = \"" + devPw + "\"\n\n[targets.acme]\nendpoint = \"" +
                        f.hostingURL() + "\"\nns = \"ACME\"\nuser = \"adm\"\npassword_file = \"" + f.pwFile + "\"\n");
  ProcessResult run = RunProcessSignalledWhen(
      {"/usr/bin/env", "DOCFERRY_SECRETS_DIR=" + f.dir.path() + "/secret", DocferryBinary(), "-config", config,
       "-target", "*", "-keep-going"},
      [&] { return f.dev.RequestCount() >= 1; }, SIGTERM);
  EXPECT_EQ(run.status, 143) << run.err;
  EXPECT_NE(run.err.find("✋ Cancelled by SIGTERM"), std::string::npos) << run.err;
  EXPECT_EQ(f.hosting.RequestCount(), 0u);
  EXPECT_NE(withoutTimes(run.out).find("dev     cancelled    by SIGTERM  "), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("acme    not started  cancelled   -         -          -       -        -      -\n"))
      << run.out;
}

}  // namespace
}  // namespace docferry::testing
