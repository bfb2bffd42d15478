#include <gtest/gtest.h>

#include "app/front_end.h"

namespace docferry::app {
namespace {

std::optional<std::string> noEnvironment(const std::string&) { return std::nullopt; }

struct LineCase {
  std::vector<std::string> args;
  cli::ParseStatus status;
  std::string message;
  std::function<void(const Settings&)> check;
};

TEST(CommandLine, ParsesEveryRuleOfTheOptionSyntax) {
  using enum cli::ParseStatus;
  const LineCase cases[] = {
      {{}, Parsed, "", [](const Settings& s) {
         EXPECT_EQ(s.endpoint, kDefaultEndpoint);
         EXPECT_EQ(s.user, "_SYSTEM");
         EXPECT_EQ(s.ns, "USER");
         EXPECT_EQ(s.gitlabURL, "https://gitlab.com");
         EXPECT_EQ(s.gitlabRef, "main");
         EXPECT_EQ(s.compileFlags, "ck");
         EXPECT_EQ(s.concurrency, 4);
         EXPECT_TRUE(s.compile);
         EXPECT_FALSE(s.dryRun || s.verbose || s.version);
         EXPECT_EQ(s.directory, "");
       }},
      {{"--dir", "src", "-ns=%SYS"}, Parsed, "", [](const Settings& s) {
         EXPECT_EQ(s.directory, "src");
         EXPECT_EQ(s.ns, "%SYS");
       }},
      {{"-endpoint", "http://a", "-atelier-url", "http://b"}, Parsed, "",
       [](const Settings& s) { EXPECT_EQ(s.endpoint, "http://b"); }},
      {{"-atelier-url", "http://b", "-endpoint", "http://a"}, Parsed, "",
       [](const Settings& s) { EXPECT_EQ(s.endpoint, "http://a"); }},
      {{"-d", "one", "-dir", "two"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.directory, "two"); }},
      {{"-dir", "-v"}, Parsed, "", [](const Settings& s) {
         EXPECT_EQ(s.directory, "-v");
         EXPECT_FALSE(s.verbose);
       }},
      {{"-compile", "false", "-dir", "src"}, Parsed, "", [](const Settings& s) {
         EXPECT_TRUE(s.compile);
         EXPECT_EQ(s.directory, "");
       }},
      {{"-compile=false", "-dry-run", "-v=T"}, Parsed, "", [](const Settings& s) {
         EXPECT_FALSE(s.compile);
         EXPECT_TRUE(s.dryRun);
         EXPECT_TRUE(s.verbose);
       }},
      {{"-dir", "src", "word", "-ns", "OTHER"}, Parsed, "", [](const Settings& s) {
         EXPECT_EQ(s.directory, "src");
         EXPECT_EQ(s.ns, "USER");
       }},
      {{"-dir", "src", "--", "-ns", "OTHER"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.ns, "USER"); }},
      {{"-dir", "src", "-", "-ns", "OTHER"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.ns, "USER"); }},
      {{"-ns=a=b", "-compile-flags="}, Parsed, "", [](const Settings& s) {
         EXPECT_EQ(s.ns, "a=b");
         EXPECT_EQ(s.compileFlags, "");
       }},
      {{"-concurrency", "0x10"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.concurrency, 16); }},
      {{"-concurrency=-3", "-concurrency", "1_0"}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.concurrency, 10); }},
      {{"-gitlab-token="}, Parsed, "", [](const Settings& s) { EXPECT_EQ(s.gitlabToken, ""); }},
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
    SCOPED_TRACE(joined);
    CommandLine line = ParseCommandLine(c.args, noEnvironment);
    EXPECT_EQ(line.parsed.status, c.status);
    EXPECT_EQ(line.parsed.message, c.message);
    if (c.check) c.check(line.settings);
  }
}

TEST(CommandLine, TokenDefaultsToTheEnvironmentButAnExplicitValueWins) {
  auto environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "GITLAB_TOKEN") return "from-env";
    return std::nullopt;
  };
  EXPECT_EQ(ParseCommandLine({}, environment).settings.gitlabToken, "from-env");
  EXPECT_EQ(ParseCommandLine({"-gitlab-token", "given"}, environment).settings.gitlabToken, "given");
  EXPECT_EQ(ParseCommandLine({"-gitlab-token="}, environment).settings.gitlabToken, "");
  // The listing never shows the token, whatever its default.
  EXPECT_EQ(ParseCommandLine({}, environment).usage.find("from-env"), std::string::npos);
}

TEST(CommandLine, RunDefaultsApplyToTheClientAndThePipeline) {
  Settings settings = ParseCommandLine({"-ns=", "-compile-flags=", "-concurrency=-3", "-dir", "x"}, noEnvironment).settings;
  auto run = pipeline::NewPipeline(BuildPipelineConfig(settings));
  EXPECT_EQ(run->Config.AtelierClient->Namespace, "USER");
  EXPECT_EQ(run->Config.Namespace, "USER");
  EXPECT_EQ(run->Config.CompileFlags, "ck");
  EXPECT_EQ(run->Config.Concurrency, 4);
  EXPECT_EQ(run->Config.GitLabClient, nullptr);

  settings = ParseCommandLine({"-dir", "x", "-gitlab-project", "grp/app", "-ns", "%SYS"}, noEnvironment).settings;
  run = pipeline::NewPipeline(BuildPipelineConfig(settings));
  EXPECT_NE(run->Config.GitLabClient, nullptr);
  EXPECT_EQ(run->Config.AtelierClient->Namespace, "%SYS");
}

// The TLS and retry options reach both clients; the trace sink only with -trace.
TEST(CommandLine, NetworkOptionsReachBothClients) {
  int traced = 0;
  NetworkSinks sinks{.notice = [](const std::string&) {}, .trace = [&](const std::string&) { ++traced; }};
  for (bool trace : {false, true}) {
    std::vector<std::string> args = {"-gitlab-project", "grp/app", "-cacert", "/etc/ca.pem", "-insecure", "-retries", "3"};
    if (trace) args.push_back("-trace");
    Settings settings = ParseCommandLine(args, noEnvironment).settings;
    pipeline::PipelineConfig config = BuildPipelineConfig(settings, sinks);
    for (const net::HttpClient* http : {config.AtelierClient->HTTPClient.get(), config.GitLabClient->HTTPClient.get()}) {
      EXPECT_EQ(http->options().caFile, "/etc/ca.pem");
      EXPECT_TRUE(http->options().insecure);
      EXPECT_EQ(http->options().retries, 3);
      EXPECT_TRUE(http->options().notice);
      EXPECT_EQ(static_cast<bool>(http->options().trace), trace);
    }
    // Each client keeps its own timeout; the IRIS one keeps its session cookie.
    EXPECT_EQ(config.AtelierClient->HTTPClient->options().timeout, atelier::kRequestTimeout);
    EXPECT_TRUE(config.AtelierClient->HTTPClient->options().keepCookies);
    EXPECT_EQ(config.GitLabClient->HTTPClient->options().timeout, gitlab::kRequestTimeout);
  }
  Settings defaults = ParseCommandLine({}, noEnvironment).settings;
  EXPECT_EQ(defaults.retries, 0);
  EXPECT_FALSE(defaults.insecure || defaults.trace);
  EXPECT_EQ(defaults.caFile, "");
  EXPECT_EQ(traced, 0);
}

}  // namespace
}  // namespace docferry::app
