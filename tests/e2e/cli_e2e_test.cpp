// The built program run as a process: usage, version, option errors, and local previews.
#include <gtest/gtest.h>

#include "test_support.h"

namespace docferry::testing {
namespace {

// The whole text is compared byte for byte, so a new flag, default or wording must be entered here
// too. Flags stand in byte order of their names, which puts -target-parallel before -targets. A
// description goes on its own line after four spaces and a tab, except for -q and -v, one-letter
// flags without a value, which have it on the same line. String defaults are quoted, numbers and
// true are not.
const std::string kUsage =
    "docferry v1.0.0 - Sync GitLab or Local ObjectScript files to InterSystems IRIS via Atelier API\n"
    "\n"
    "Usage:\n"
    "  Local Folder Mode:\n"
    "    docferry -dir ./src -ns USER\n"
    "\n"
    "  GitLab Mode:\n"
    "    docferry -gitlab-project mygroup/myrepo -gitlab-token <token> -ns USER\n"
    "\n"
    "Flags:\n"
    "  -allow-outside-links\n"
    "    \tUpload files that symbolic links in -dir lead to outside it (refused by default)\n"
    "  -atelier-url string\n"
    "    \tAtelier REST API endpoint URL (alias) (default \"http://192.168.0.10:52773/api/atelier\")\n"
    "  -cacert string\n"
    "    \tPEM file of certificate authorities to trust instead of the system's\n"
    "  -compile\n"
    "    \tCompile documents in IRIS after uploading (default true)\n"
    "  -compile-flags string\n"
    "    \tAtelier compilation flags (e.g., ck, cuk, d) (default \"ck\")\n"
    "  -compile-timeout string\n"
    "    \tLongest time a compile may take, e.g. 90s, 15m, 1h30m (0: no limit) (default \"0\")\n"
    "  -concurrency int\n"
    "    \tNumber of concurrent uploads (default 4)\n"
    "  -config string\n"
    "    \tRead run defaults and targets from this TOML file instead of ./docferry.toml\n"
    "  -d string\n"
    "    \tLocal folder of ObjectScript files (shorthand)\n"
    "  -detailed-exitcode\n"
    "    \tWith -plan: exit 0 when nothing would change, 2 when something would, 1 on an error\n"
    "  -diff\n"
    "    \tShow a unified diff of each changed document (with -plan or -skip-unchanged)\n"
    "  -dir string\n"
    "    \tLocal folder of ObjectScript files to traverse and upload\n"
    "  -drift string\n"
    "    \tWhen a server copy matches no commit of the repository: warn and overwrite it, or stop (warn or stop) "
    "(default \"warn\")\n"
    "  -dry-run\n"
    "    \tPreview files to upload without modifying IRIS server\n"
    "  -encoding string\n"
    "    \tEncoding of the source files: utf-8, latin1 or cp1252 (default \"utf-8\")\n"
    "  -endpoint string\n"
    "    \tAtelier REST API endpoint URL (default \"http://192.168.0.10:52773/api/atelier\")\n"
    "  -exclude string\n"
    "    \tLeave out files matching these comma-separated paths below the source folder (* and ? within a folder "
    "name, ** for any folders)\n"
    "  -gitlab-archive\n"
    "    \tRead the GitLab project as one archive download instead of file by file\n"
    "  -gitlab-path string\n"
    "    \tGitLab subpath within repository to scan\n"
    "  -gitlab-project string\n"
    "    \tGitLab project ID or path (e.g. 12345 or mygroup/myproject)\n"
    "  -gitlab-ref string\n"
    "    \tGitLab git branch/tag/ref (default \"main\")\n"
    "  -gitlab-token string\n"
    "    \tGitLab access token (defaults to GITLAB_TOKEN env var)\n"
    "  -gitlab-url string\n"
    "    \tGitLab base URL (default \"https://gitlab.com\")\n"
    "  -insecure\n"
    "    \tSkip TLS certificate checks (test servers only)\n"
    "  -junit string\n"
    "    \tWrite a JUnit XML report of the run to this file\n"
    "  -keep-going\n"
    "    \tWith -target: go on to the next targets after one fails\n"
    "  -max-archive-bytes string\n"
    "    \tMost bytes -gitlab-archive may download, and its source files hold in all (bytes, or with K, M or G) "
    "(default \"1G\")\n"
    "  -ns string\n"
    "    \tTarget InterSystems IRIS namespace (default \"USER\")\n"
    "  -pass string\n"
    "    \tAtelier / IRIS password\n"
    "  -pass-file string\n"
    "    \tRead the Atelier / IRIS password from the first line of this file (- for standard input)\n"
    "  -plan\n"
    "    \tShow what a deploy would change (new, changed, deleted), changing nothing\n"
    "  -prune string\n"
    "    \tDelete documents matching these comma-separated patterns (* and ?) that the tree no longer has\n"
    "  -prune-max int\n"
    "    \tMost documents -prune may delete; more stops the run before any change (default 20)\n"
    "  -pull string\n"
    "    \tWrite the namespace's documents matching these comma-separated patterns (* and ?) into -dir\n"
    "  -pull-overwrite\n"
    "    \tWith -pull, also write over files that hold local work git's HEAD does not have\n"
    "  -q\tQuiet: print only failed uploads, a failed compile's output and the verdict\n"
    "  -report string\n"
    "    \tWrite a JSON report of the run to this file\n"
    "  -retries int\n"
    "    \tRetries of a request after a transient network failure (never a compile)\n"
    "  -skip-unchanged\n"
    "    \tUpload only documents whose text differs from the server's copy\n"
    "  -stats string\n"
    "    \tPrint a progress line to standard error at this interval when it is not a terminal (0: never) "
    "(default \"30s\")\n"
    "  -target string\n"
    "    \tDeploy to these targets of docferry.toml: comma-separated names or patterns (prod-*, customers/*)\n"
    "  -target-parallel int\n"
    "    \tWith -target: deploy to up to this many targets at once (default 1)\n"
    "  -targets\n"
    "    \tList the targets of docferry.toml and exit\n"
    "  -test string\n"
    "    \tRun the tree's test classes matching these comma-separated class patterns (* and ?) after the compile\n"
    "  -test-timeout string\n"
    "    \tLongest time the tests may run, e.g. 90s, 15m, 1h30m (0: no limit) (default \"30m\")\n"
    "  -timeout string\n"
    "    \tLongest time a request may go without sending or receiving anything, e.g. 60s, 5m (default \"60s\")\n"
    "  -trace\n"
    "    \tPrint every HTTP exchange to standard error\n"
    "  -user string\n"
    "    \tAtelier / IRIS username (default \"_SYSTEM\")\n"
    "  -v\tEnable verbose logging\n"
    "  -version\n"
    "    \tPrint version and exit\n"
    "  -wait-limit string\n"
    "    \tLongest time the whole run may wait on servers' rate limits, e.g. 90s, 15m (0: no limit) (default \"5m\")\n"
    "  -watch\n"
    "    \tKeep watching the folder (-dir) and sync every saved change until Ctrl-C\n"
    "  -web-app string\n"
    "    \tDeploy the files of these web applications: comma-separated APP[=FOLDER], e.g. /csp/user or /csp/app=web "
    "(FOLDER defaults to APP without its leading /)\n";

// The vector is taken by value because the program's path is put in front of it; the caller's
// table of cases stays as it is.
ProcessResult runDocferry(std::vector<std::string> args, const std::string& workingDir = "",
                          std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), DocferryBinary());
  return RunProcess(args, env, workingDir);
}

// One command line with its complete result. Both streams are compared for equality, not as
// prefixes, so text sent to the wrong stream fails the case even when the status is right.
struct CliCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(CliEndToEnd, HelpVersionMissingSourceAndOptionErrors) {
  // A run without a source ends with status 1, unlike the malformed options with 2, though both
  // print the usage text after their message.
  const std::string missing =
      "❌ Error: Please specify a source directory (-dir) or a GitLab project (-gitlab-project).\n";
  // Asking for help gives status 0 yet prints to standard error, while the version goes to
  // standard output. One or two dashes are equal and three are a syntax error. Valid flags around
  // -version change nothing, but a bad value before it still ends the run with 2, so the size
  // cases show that values are checked first. 99999999999G comes to about 10^20 bytes, more than a
  // 64-bit integer can hold, and must be reported as too large instead of wrapping to a smaller
  // limit.
  const CliCase cases[] = {
      {{"-h"}, 0, "", kUsage},
      {{"-help"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{"-version"}, 0, "docferry v1.0.0\n", ""},
      {{"-ns", "X", "--version", "-concurrency=2"}, 0, "docferry v1.0.0\n", ""},
      {{}, 1, "", missing + kUsage},
      {{"-dir"}, 2, "", "flag needs an argument: -dir\n" + kUsage},
      {{"-concurrency", "abc"}, 2, "", "invalid value \"abc\" for flag -concurrency: parse error\n" + kUsage},
      {{"-dry-run=maybe"}, 2, "", "invalid boolean value \"maybe\" for -dry-run: parse error\n" + kUsage},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\n" + kUsage},
      {{"---x"}, 2, "", "bad flag syntax: ---x\n" + kUsage},
      {{"-compile-timeout", "90", "-dir", "src"}, 2, "",
       "invalid value \"90\" for flag -compile-timeout: missing unit in duration; write a duration like 90s, 15m "
       "or 1h30m, or 0 for no limit\n" + kUsage},
      {{"-compile-timeout=-5m", "-version"}, 2, "",
       "invalid value \"-5m\" for flag -compile-timeout: negative duration; write a duration like 90s, 15m or "
       "1h30m, or 0 for no limit\n" + kUsage},
      {{"-max-archive-bytes", "12X", "-version"}, 2, "",
       "invalid value \"12X\" for flag -max-archive-bytes: not a whole number of bytes, optionally followed by K, M "
       "or G; write a size like 500M or 2G\n" + kUsage},
      {{"-max-archive-bytes=0", "-version"}, 2, "",
       "invalid value \"0\" for flag -max-archive-bytes: it must be more than 0; write a size like 500M or 2G\n" +
           kUsage},
      {{"-max-archive-bytes", "99999999999G", "-version"}, 2, "",
       "invalid value \"99999999999G\" for flag -max-archive-bytes: too large; write a size like 500M or 2G\n" +
           kUsage},
  };
  for (const CliCase& c : cases) {
    std::string joined;
    // Labels a failure with the command line; the case without arguments has an empty label.
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // The environment's defaults never show in the listing, whose existing lines stay as they are.
    ProcessResult result = runDocferry(c.args, "",
                                       {{"GITLAB_TOKEN", "env-secret"},
                                        {"DOCFERRY_ENDPOINT", "http://127.0.0.1:9/env"},
                                        {"DOCFERRY_USER", "env-user"},
                                        {"DOCFERRY_PASS", "env-pass"}});
    // These checks are not fatal, so a failing case reports each of its differences and the loop
    // goes on to the rest.
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(CliEndToEnd, DryRunPreviewsTheFolderInWalkOrder) {
  TempDir dir;
  // The name comes from the class declaration, not from the path: Legacy/Old.cls becomes
  // Demo.App.Main.cls. The declaration is found below a comment line and with its keyword in small
  // letters.
  dir.WriteFile("src/Legacy/Old.cls", "/// old file\nclass Demo.App.Main Extends %Persistent\n{\n}\n");
  // Without a declaration the name falls back to the path below src, so Demo/Util gives Demo.Util,
  // and the extension .CLS turns into .cls.
  dir.WriteFile("src/Demo/Util.CLS", "no declaration here\n");
  // The folder below dfi is joined to the file name with a hyphen, giving Sales-Overview.dfi.
  dir.WriteFile("src/dfi/Sales/Overview.dfi", "<xml/>");
  // A routine is named after its file alone: the routines folder does not enter the name, and .MAC
  // keeps its capitals, unlike the class extension above.
  dir.WriteFile("routines/Util.MAC", "ROUTINE Util\n");
  dir.WriteFile("notes.txt", "ignored");
  // This text would pass as a class if the walk entered .git; the count of 4 below shows that it
  // does not.
  dir.WriteFile(".git/HEAD.cls", "Class Hidden.Thing {}");

  // The folder is given as a dot from inside it, so the listed paths are relative. The test starts
  // no IRIS server, and the dry run has to finish without one.
  ProcessResult result = runDocferry({"-dir", ".", "-dry-run", "-endpoint", "http://127.0.0.1:9"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The order counts here: routines comes before src, and within src capitals precede small
  // letters, giving Demo, Legacy, dfi. The skipped notes.txt and .git/HEAD.cls must not be
  // mentioned at all.
  EXPECT_EQ(result.out,
            "📁 Scanning local directory: .\n"
            "🔍 Discovered 4 file(s) for upload:\n"
            "   • routines/Util.MAC  ➔  [IRIS Doc: Util.MAC]\n"
            "   • src/Demo/Util.CLS  ➔  [IRIS Doc: Demo.Util.cls]\n"
            "   • src/Legacy/Old.cls  ➔  [IRIS Doc: Demo.App.Main.cls]\n"
            "   • src/dfi/Sales/Overview.dfi  ➔  [IRIS Doc: Sales-Overview.dfi]\n"
            "\n"
            "🚀 Dry-run enabled. Skipping upload and compilation.\n");
}

TEST(CliEndToEnd, FolderWithoutSourcesAndMissingFolder) {
  TempDir dir;
  dir.WriteFile("readme.md", "nothing to sync");
  // A folder that holds no sources is no failure: the status is 0 and the notice goes to standard
  // output. This call also covers -d, the short form of -dir.
  ProcessResult empty = runDocferry({"-d", dir.path(), "-dry-run"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "📁 Scanning local directory: " + dir.path() +
                           "\n⚠️  No supported ObjectScript files (.cls, .mac, .inc, .dfi, etc.) found.\n");
  EXPECT_EQ(empty.err, "");

  // The parent folder exists but absent is not created, so the failure comes from looking up the
  // path itself.
  std::string missingPath = dir.path() + "/absent";
  ProcessResult missing = runDocferry({"-dir", missingPath, "-dry-run"});
  EXPECT_EQ(missing.status, 1);
  // The scanning line is printed before the path is found to be missing, so it appears on standard
  // output even when the scan fails.
  EXPECT_EQ(missing.out, "📁 Scanning local directory: " + missingPath + "\n");
  // The path stands twice in the message, once from the scan and once in the stat text it wraps,
  // which ends in the usual POSIX wording for a missing entry.
  EXPECT_EQ(missing.err, "\n💥 Error executing pipeline: local directory scan failed: invalid directory path " +
                             missingPath + ": stat " + missingPath + ": no such file or directory\n");

  // This path exists, so looking it up succeeds and a separate test for a folder has to catch it,
  // with a message of its own. Both failures give status 1, because the options were well formed
  // and it is the run that failed.
  std::string file = dir.path() + "/readme.md";
  ProcessResult notDir = runDocferry({"-dir", file, "-dry-run"});
  EXPECT_EQ(notDir.status, 1);
  EXPECT_EQ(notDir.err, "\n💥 Error executing pipeline: local directory scan failed: path " + file +
                            " is not a directory\n");
}

}  // namespace
}  // namespace docferry::testing
