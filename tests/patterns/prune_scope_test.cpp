// The patterns of -prune and -pull: whole names, `%` documents only for `%` patterns.
#include "patterns/prune_scope.h"

#include <gtest/gtest.h>

namespace docferry::patterns {
namespace {

TEST(Prune, PatternsMatchWholeNamesCaseSensitively) {
  struct Case {
    std::string pattern, name;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Demo.*.cls", "Demo.App.cls", true},
      {"Demo.*.cls", "Demo.Sub.Deep.cls", true},
      {"Demo.*.cls", "demo.App.cls", false},
      {"Demo.*.cls", "Demo.App.clsx", false},
      {"Demo.*.cls", "XDemo.App.cls", false},
      {"Demo*.mac", "Demo.mac", true},
      {"Demo?.mac", "Demo.mac", false},
      {"Demo?.mac", "Demo1.mac", true},
      {"Demo?.mac", "Demoé.mac", true},  // one character, two bytes
      {"*.inc", "Macros.inc", true},
      {"A*B*C", "AxxBxxBxxC", true},
      {"A*B*C", "AxxBxxCxxB", false},
      {"a.b", "a.b", true},
      {"a.b", "axb", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;

  auto scope = ParsePruneScope(" Demo.*.cls , Util?.mac");
  ASSERT_TRUE(scope) << scope.error().message();
  EXPECT_EQ(scope->Patterns, (std::vector<std::string>{"Demo.*.cls", "Util?.mac"}));
  for (const char* refused : {"*", "**", "?*", "A.mac,*", "%", "%*", "%?PM.*", "%.x", "", ",", "A.mac,"})
    EXPECT_FALSE(ParsePruneScope(refused)) << refused;
  // A % package that a repository owns can be named.
  auto percent = ParsePruneScope("%IPM.*,%zpkg.*.cls");
  ASSERT_TRUE(percent) << percent.error().message();

  // A % document is reached only by a pattern that starts with % too.
  EXPECT_FALSE(InScope(PruneScope{{"*Demo*"}}, "%Demo.Sys.cls"));
  EXPECT_FALSE(InScope(PruneScope{{"?Demo.*"}}, "%Demo.Sys.cls"));
  EXPECT_TRUE(InScope(PruneScope{{"*Demo*", "%De*"}}, "%Demo.Sys.cls"));
  EXPECT_TRUE(InScope(PruneScope{{"*Demo*"}}, "My.Demo.cls"));
}

}  // namespace
}  // namespace docferry::patterns
