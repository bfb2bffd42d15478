// What a terminal is shown of text from outside: every control escaped, everything else as is.
#include "util/terminal_text.h"

#include <gtest/gtest.h>

namespace docferry {
namespace {

TEST(EscapeControls, EscapesEveryControlAndKeepsTheRest) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"plain ASCII, a \\ and 🎉 ünïcödé", "plain ASCII, a \\ and 🎉 ünïcödé"},
      {"\r\x1b[2K🎉 done", "\\x0d\\x1b[2K🎉 done"},
      {"bell\a tab\t newline\n nul", "bell\\x07 tab\\x09 newline\\x0a nul"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi \xC2\x9B" "31m and nel \xC2\x85", "csi \\u009b31m and nel \\u0085"},  // C1 controls in UTF-8
      {"raw c1 \x9B and \xFF\xFE", "raw c1 \\x9b and \\xff\\xfe"},               // bytes that are not UTF-8
      {"cut \xE2\x82", "cut \\xe2\\x82"},                                          // a sequence cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(EscapeControls(c.text), c.shown);
    EXPECT_EQ(HasControlsOrInvalidUtf8(c.text), c.text != c.shown);
  }
}

}  // namespace
}  // namespace docferry
