// -exclude's path globs: "*" and "?" within one folder name, "**" for any number of folders.
#include "scanner/exclude.h"

#include <gtest/gtest.h>

namespace docferry::scanner {
namespace {

TEST(Exclude, GlobsMatchWholePathsFolderByFolder) {
  struct Case {
    std::string glob, path;
    bool matches;
  };
  // A glob has to cover the whole path, so "build" does not reach the files below that folder. The
  // A*B*C case needs a retry: the second "*" first stops at the C after "x", finds no ".mac"
  // there, and must grow to "xCx".
  const std::vector<Case> cases = {
      {"test/**", "test/A.cls", true},
      {"test/**", "test/deep/er/A.cls", true},
      {"test/**", "src/test/A.cls", false},
      {"test/**", "testing/A.cls", false},
      {"**/test/**", "src/test/A.cls", true},
      {"**/test/**", "test/A.cls", true},
      {"src/**/*.int", "src/A.int", true},
      {"src/**/*.int", "src/a/b/A.int", true},
      {"src/**/*.int", "src/a/b/A.mac", false},
      {"*.mac", "A.mac", true},
      {"*.mac", "r/A.mac", false},  // "*" never crosses a folder
      {"r/?.mac", "r/A.mac", true},
      {"r/?.mac", "r/AB.mac", false},
      {"r/A*B*C.mac", "r/AxBxCxC.mac", true},
      {"build", "build/A.cls", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesPathGlob(c.glob, c.path), c.matches) << c.glob << " / " << c.path;

  // One value may hold several globs separated by commas. A leading "./" or "/" is removed, and
  // the order is kept across values.
  auto rules = ParseExcludes({"./test/**,/build/**", "*.int"});
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(rules->Globs, (std::vector<std::string>{"test/**", "build/**", "*.int"}));
  ASSERT_NE(rules->Matching("build/x/A.cls"), nullptr);
  EXPECT_EQ(*rules->Matching("build/x/A.cls"), "build/**");
  EXPECT_EQ(rules->Matching("src/A.cls"), nullptr);
  // Each list contains an item that ends up empty: the text itself, the part after the comma, or
  // "/" once its leading slash is gone.
  for (const std::vector<std::string>& refused : {std::vector<std::string>{""}, {"a,"}, {"a", "/"}})
    EXPECT_FALSE(ParseExcludes(refused));

  EXPECT_EQ(BelowRoot("src/test/A.mac", "src"), "test/A.mac");
  EXPECT_EQ(BelowRoot("src/test/A.mac", "/src/"), "test/A.mac");
  // The root counts only as a whole folder name; a path outside it comes back unchanged.
  EXPECT_EQ(BelowRoot("srcx/A.mac", "src"), "srcx/A.mac");
  EXPECT_EQ(BelowRoot("src/A.mac", ""), "src/A.mac");
}

}  // namespace
}  // namespace docferry::scanner
