// The one wildcard matcher: the rules every pattern option shares, and the one place where
// -exclude differs (`?` takes a byte of a file name, not a character).
#include "patterns/name_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace docferry::patterns {
namespace {

TEST(NamePattern, MatchesWholeTextsCaseSensitivelyByCharacterOrByByte) {
  struct Case {
    std::string pattern, text;
    bool byCharacter, byByte;
  };
  const std::vector<Case> cases = {
      {"Demo.*.cls", "Demo.App.cls", true, true},
      {"Demo.*.cls", "demo.App.cls", false, false},  // letter case counts
      {"Demo.*.cls", "Demo.App.clsx", false, false},  // the whole text
      {"*", "", true, true},
      {"?", "", false, false},
      {"A*B*C", "AxxBxxBxxC", true, true},
      {"A*B*C", "AxxBxxCxxB", false, false},
      {"Demo?.mac", "Demoé.mac", true, false},   // é is one character of two bytes
      {"Demo??.mac", "Demoé.mac", false, true},
      {"*é", "Caféé", true, true},
      {"*?.mac", "é.mac", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesPattern(c.pattern, c.text), c.byCharacter) << c.pattern << " / " << c.text;
    EXPECT_EQ(MatchesPattern(c.pattern, c.text, WildcardUnit::Byte), c.byByte) << c.pattern << " / " << c.text;
  }
}

}  // namespace
}  // namespace docferry::patterns
