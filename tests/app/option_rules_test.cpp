#include <gtest/gtest.h>

#include "app/option_rules.h"
#include "app/options.h"

namespace docferry::app {
namespace {

std::optional<std::string> noEnvironment(const std::string&) { return std::nullopt; }

// Every combination the table refuses, through the whole command-line parse: each is an option
// error with its message, word for word.
TEST(OptionRules, EachRefusedCombinationIsAnOptionErrorWithItsMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-dir", "src", "-test-timeout", "5m"}, "-test-timeout bounds the unit tests that -test runs: use it with -test."},
      {{"-dir", "src", "-test", "T.*", "-pull", "A.*"},
       "-test runs the unit tests after a deploy, and -pull deploys nothing: drop -test, or run the tests with a "
       "deploy."},
      {{"-dir", "src", "-test", "T.*", "-compile=false"},
       "-test runs the unit tests on the code the deploy compiled; with -compile=false the server would test code it "
       "has not compiled. Drop -compile=false or -test."},
      {{"-dir", "src", "-pull-overwrite"}, "-pull-overwrite says how -pull treats local work: use it with -pull."},
      {{"-gitlab-project", "g/p", "-pull", "A.*"},
       "-pull writes into a local folder (-dir); it cannot be used with -gitlab-project."},
      {{"-dir", "src", "-pull", "A.*", "-dry-run"},
       "-pull cannot be used with -dry-run: -plan -pull shows what a pull would write, changing nothing."},
      {{"-dir", "src", "-pull", "A.*", "-watch"},
       "-pull cannot be used with -watch: -watch sends the folder's changes to the server."},
      {{"-dir", "src", "-pull", "A.*", "-prune", "A.*"},
       "-pull cannot be used with -prune: a pull never deletes anything, on the server or in the folder."},
      {{"-dir", "src", "-pull", "A.*", "-diff"}, "-diff with -pull shows what a pull would change: use it with -plan -pull."},
      {{"-dir", "src", "-plan", "-dry-run"},
       "-plan and -dry-run cannot be used together: -plan reads the server to show what a deploy would change, "
       "-dry-run contacts no server. Drop one of them."},
      {{"-dir", "src", "-diff"},
       "-diff shows what the comparison with the server's copies finds: use it with -plan or with -skip-unchanged."},
      {{"-dir", "src", "-drift", "stop", "-dry-run"},
       "-drift and -dry-run cannot be used together: -drift reads the server's copies, -dry-run contacts no server. "
       "Drop one of them."},
      {{"-gitlab-project", "g/p", "-watch"},
       "-watch follows a local folder (-dir); it cannot be used with -gitlab-project"},
      {{"-dir", "src", "-watch", "-plan"},
       "-watch uploads every change it sees; it cannot be used with -plan (run -plan alone to see what a deploy "
       "would change)"},
      {{"-dir", "src", "-watch", "-dry-run"},
       "-watch uploads every change it sees; it cannot be used with -dry-run (preview the folder with -dry-run "
       "alone)"},
      {{"-gitlab-project", "g/p", "-exclude", "old/**", "-prune", "A.*"},
       "-exclude with -prune needs -dir: the documents of GitLab files left out are not known without downloading "
       "them, so -prune could delete them. Drop -exclude or -prune for a GitLab project"},
      {{"-dir", "a", "-dir", "b", "-prune", "A.*"},
       "-dir is given more than once, as \"a\" and as \"b\"; with -prune the documents of a folder left out would be "
       "deleted. Give one -dir"},
      {{"-d", "a", "-dir", "b", "-pull", "A.*"},
       "-dir is given more than once, as \"a\" and as \"b\"; with -pull the documents of a folder left out would be "
       "written into the wrong folder. Give one -dir"},
      {{"-dir", "src", "-gitlab-archive"},
       "flag -gitlab-archive reads a GitLab project and cannot be used with -dir: drop one of them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine line = ParseCommandLine(c.args, noEnvironment);
    EXPECT_EQ(line.Parsed.Status, cli::ParseStatus::Failed);
    EXPECT_EQ(line.Parsed.Message, c.message);
  }
}

// Of two problems the table's order tells the same one every time, whatever the order of the
// options; a bad value parsed before a rule's step comes before that rule.
TEST(OptionRules, TheFirstProblemInTableOrderIsTold) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const Case cases[] = {
      {{"-dir", "src", "-watch", "-plan", "-dry-run"}, "-plan and -dry-run cannot be used together"},
      {{"-dir", "src", "-dry-run", "-plan", "-watch"}, "-plan and -dry-run cannot be used together"},
      {{"-dir", "src", "-test-timeout", "5m", "-stats", "soon"}, "-test-timeout bounds the unit tests"},
      {{"-dir", "src", "-plan", "-dry-run", "-drift", "sometimes"}, "-plan and -dry-run cannot be used together"},
      {{"-dir", "src", "-drift", "sometimes", "-watch", "-plan"}, "invalid value \"sometimes\" for flag -drift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine line = ParseCommandLine(c.args, noEnvironment);
    EXPECT_EQ(line.Parsed.Status, cli::ParseStatus::Failed);
    EXPECT_TRUE(line.Parsed.Message.starts_with(c.starts)) << line.Parsed.Message;
  }
}

TEST(OptionRules, ARuleAppliesOnlyAfterItsStep) {
  OptionFacts facts;
  facts.Set(Named::Watch);
  facts.Set(Named::Plan);
  EXPECT_FALSE(RefusedCombination(facts, ParseStep::TestPatterns));
  EXPECT_FALSE(RefusedCombination(facts, ParseStep::Rest));
  EXPECT_TRUE(RefusedCombination(facts, ParseStep::Drift)->starts_with("-watch uploads every change it sees"));
}

}  // namespace
}  // namespace docferry::app
