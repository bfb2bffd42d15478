/*
 * Follows command line arguments into settings, and settings into the pipeline configuration and
 * its two clients. ParseCommandLine receives the environment as a function, so each test decides
 * what a lookup returns. The first test sends a table of argument lists through one loop; the
 * later ones cover the token's default, the fallbacks applied after parsing and the network
 * options. The assertions read only parse results and configuration objects.
 */
#include <gtest/gtest.h>

#include "app/front_end.h"

namespace docferry::app {
namespace {

// Finds no variable at all, so a token set on the machine that runs the tests cannot change a
// result.
std::optional<std::string> noEnvironment(const std::string&) { return std::nullopt; }

// One argument list and what parsing it must give. The message is compared exactly, so rows that
// parse or ask for help expect an empty one.
struct LineCase {
  std::vector<std::string> args;
  cli::ParseStatus status;
  std::string message;
  // Null in the rows that end in help or failure: for them the loop compares only status and
  // message.
  std::function<void(const Settings&)> check;
};

TEST(CommandLine, ParsesEveryRuleOfTheOptionSyntax) {
  using enum cli::ParseStatus;
  // Options that share a setting overwrite each other and the last one wins, as with -endpoint and
  // -atelier-url or -d and -dir. Numbers may carry a base prefix or underscores: "0x10" gives 16
  // and "1_0" gives 10. Help ends the parsing at once, so the unknown -bogus after "-help=1" is
  // not reported. Messages name an option with one dash and show unprintable bytes as escapes.
  const LineCase cases[] = {
      {{}, Parsed, "", [](const Settings& s) {
         // With no arguments every setting keeps its default; the other rows rely on these values
         // to show that an option was not read.
         EXPECT_EQ(s.Endpoint, kDefaultEndpoint);
         EXPECT_EQ(s.User, "_SYSTEM");
         EXPECT_EQ(s.Ns, "USER");
         EXPECT_EQ(s.GitlabURL, "https://gitlab.com");
         EXPECT_EQ(s.GitlabRef, "main");
         EXPECT_EQ(s.CompileFlags, "ck");
         EXPECT_EQ(s.Concurrency, 4);
         EXPECT_TRUE(s.Compile);
         EXPECT_FALSE(s.DryRun || s.Verbose || s.Version);
         EXPECT_EQ(s.Directory, "");
       }},
      {{"--dir", "src", "-ns=%SYS"}, Parsed, "", [](const Settings& s) {
         // One dash or two mean the same, and a value may follow as the next argument or after
         // "=".
         EXPECT_EQ(s.Directory, "src");
         EXPECT_EQ(s.Ns, "%SYS");
       }},
      {{"-endpoint", "http://a", "-atelier-url", "http://b"}, Parsed, "",
       [](const Settings& s) { EXPECT_EQ(s.Endpoint, "http://b"); }},
      {{"-atelier-url", "http://b", "-endpoint", "http://a"}, Parsed, "",
       [](const Settings& s) { EXPECT_EQ(s.Endpoint, "http://a"); }},
      {{"-d", "one", "-dir", "two"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.Directory, "two"); }},
      {{"-dir", "-v"}, Parsed, "", [](const Settings& s) {
         // An option that needs a value takes the next argument even if it looks like an option,
         // so "-v" becomes the folder and Verbose stays off.
         EXPECT_EQ(s.Directory, "-v");
         EXPECT_FALSE(s.Verbose);
       }},
      {{"-compile", "false", "-dir", "src"}, Parsed, "", [](const Settings& s) {
         // A boolean takes a value only after "=". Here "-compile" alone means true, "false" is a
         // plain word that ends the options, and "-dir src" is therefore not read.
         EXPECT_TRUE(s.Compile);
         EXPECT_EQ(s.Directory, "");
       }},
      {{"-compile=false", "-dry-run", "-v=T"}, Parsed, "", [](const Settings& s) {
         EXPECT_FALSE(s.Compile);
         EXPECT_TRUE(s.DryRun);
         EXPECT_TRUE(s.Verbose);
       }},
      {{"-dir", "src", "word", "-ns", "OTHER"}, Parsed, "", [](const Settings& s) {
         // The first plain word ends the options: "-ns OTHER" after it is ignored without an
         // error, and Ns keeps its default. The rows with "--" and "-" expect the same.
         EXPECT_EQ(s.Directory, "src");
         EXPECT_EQ(s.Ns, "USER");
       }},
      {{"-dir", "src", "--", "-ns", "OTHER"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.Ns, "USER"); }},
      {{"-dir", "src", "-", "-ns", "OTHER"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.Ns, "USER"); }},
      {{"-ns=a=b", "-compile-flags="}, Parsed, "", [](const Settings& s) {
         // Only the first "=" separates name from value, so "a=b" stays whole. An empty value
         // after "=" is kept and replaces the default "ck".
         EXPECT_EQ(s.Ns, "a=b");
         EXPECT_EQ(s.CompileFlags, "");
       }},
      {{"-concurrency", "0x10"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.Concurrency, 16); }},
      {{"-concurrency=-3", "-concurrency", "1_0"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.Concurrency, 10); }},
      {{"-gitlab-token="}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.GitlabToken, ""); }},
      {{"-h"}, HelpRequested, "", nullptr},
      {{"--help"}, HelpRequested, "", nullptr},
      {{"-help=1", "-bogus"}, HelpRequested, "", nullptr},
      {{"-dir"}, Failed, "flag needs an argument: -dir", nullptr},
      {{"-bogus=1"}, Failed, "flag provided but not defined: -bogus", nullptr},
      {{"---dir", "x"}, Failed, "bad flag syntax: ---dir", nullptr},
      {{"-=x"}, Failed, "bad flag syntax: -=x", nullptr},
      {{"-concurrency", "abc"}, Failed, "invalid value \"abc\" for flag -concurrency: parse error", nullptr},
      {{"-concurrency=99999999999999999999"}, Failed,
       "invalid value \"99999999999999999999\" for flag -concurrency: value out of range", nullptr},
      {{"-dry-run=maybe"}, Failed, "invalid boolean value \"maybe\" for -dry-run: parse error", nullptr},
      {{"-dry-run=\t\xff"}, Failed, "invalid boolean value \"\\t\\xff\" for -dry-run: parse error", nullptr},
  };
  for (const LineCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    // All rows share the same assertions, so the joined arguments tell which row a failure belongs
    // to.
    SCOPED_TRACE(joined);
    CommandLine line = ParseCommandLine(c.args, noEnvironment);
    EXPECT_EQ(line.Parsed.Status, c.status);
    EXPECT_EQ(line.Parsed.Message, c.message);
    if (c.check) c.check(line.Settings);
  }
}

TEST(CommandLine, TokenDefaultsToTheEnvironmentButAnExplicitValueWins) {
  auto environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "GITLAB_TOKEN") return "from-env";
    return std::nullopt;
  };
  EXPECT_EQ(ParseCommandLine({}, environment).Settings.GitlabToken, "from-env");
  EXPECT_EQ(ParseCommandLine({"-gitlab-token", "given"}, environment).Settings.GitlabToken, "given");
  // An empty value given explicitly still counts as given: the token stays empty and the
  // environment does not fill it in.
  EXPECT_EQ(ParseCommandLine({"-gitlab-token="}, environment).Settings.GitlabToken, "");
  // The listing never shows the token, whatever its default.
  EXPECT_EQ(ParseCommandLine({}, environment).Usage.find("from-env"), std::string::npos);
}

TEST(CommandLine, RunDefaultsApplyToTheClientAndThePipeline) {
  // Parsing accepts these empty and negative values as they are; the defaults come back later,
  // while the configuration and the pipeline are built. So -3 ends up as a concurrency of 4 and
  // the empty flags as "ck".
  Settings settings = ParseCommandLine({"-ns=", "-compile-flags=", "-concurrency=-3", "-dir", "x"}, noEnvironment).Settings;
  auto run = pipeline::NewPipeline(BuildPipelineConfig(settings));
  EXPECT_EQ(run->Config.AtelierClient->Namespace, "USER");
  EXPECT_EQ(run->Config.Namespace, "USER");
  EXPECT_EQ(run->Config.CompileFlags, "ck");
  EXPECT_EQ(run->Config.Concurrency, 4);
  // No -gitlab-project was given, so there is no GitLab client; the second half adds the option
  // and expects one.
  EXPECT_EQ(run->Config.GitLabClient, nullptr);

  settings = ParseCommandLine({"-dir", "x", "-gitlab-project", "grp/app", "-ns", "%SYS"}, noEnvironment).Settings;
  run = pipeline::NewPipeline(BuildPipelineConfig(settings));
  EXPECT_NE(run->Config.GitLabClient, nullptr);
  EXPECT_EQ(run->Config.AtelierClient->Namespace, "%SYS");
}

// The TLS and retry options reach both clients; the trace sink only with -trace.
TEST(CommandLine, NetworkOptionsReachBothClients) {
  int traced = 0;
  // Both sinks are supplied in both rounds, so only the -trace option can make the difference
  // checked below.
  NetworkSinks sinks{.Notice = [](const std::string&) {}, .Trace = [&](const std::string&) { ++traced; }};
  for (bool trace : {false, true}) {
    // The project is needed for the GitLab client to exist; the loop below dereferences both
    // clients.
    std::vector<std::string> args = {"-gitlab-project", "grp/app", "-cacert", "/etc/ca.pem", "-insecure", "-retries", "3"};
    if (trace) args.push_back("-trace");
    Settings settings = ParseCommandLine(args, noEnvironment).Settings;
    pipeline::PipelineConfig config = BuildPipelineConfig(settings, sinks);
    for (const net::HttpClient* http : {config.AtelierClient->HTTPClient.get(), config.GitLabClient->HTTPClient.get()}) {
      EXPECT_EQ(http->options().CaFile, "/etc/ca.pem");
      EXPECT_TRUE(http->options().Insecure);
      EXPECT_EQ(http->options().Retries, 3);
      EXPECT_TRUE(http->options().Notice);
      // Compares only whether a sink is set, without calling it: empty in the first round, present
      // in the second.
      EXPECT_EQ(static_cast<bool>(http->options().Trace), trace);
    }
    // Each client keeps its own timeout; the IRIS one keeps its session cookie.
    EXPECT_EQ(config.AtelierClient->HTTPClient->options().Timeout, atelier::kRequestTimeout);
    EXPECT_TRUE(config.AtelierClient->HTTPClient->options().KeepCookies);
    EXPECT_EQ(config.GitLabClient->HTTPClient->options().Timeout, gitlab::kRequestTimeout);
  }
  Settings defaults = ParseCommandLine({}, noEnvironment).Settings;
  EXPECT_EQ(defaults.Retries, 0);
  EXPECT_FALSE(defaults.Insecure || defaults.Trace);
  EXPECT_EQ(defaults.CaFile, "");
  // Building the configurations, even with -trace, must not write to the trace sink.
  EXPECT_EQ(traced, 0);
}

}  // namespace
}  // namespace docferry::app
