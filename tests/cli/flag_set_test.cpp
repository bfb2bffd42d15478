/*
 * Checks the command-line options from single values up to whole argument lists. ParseInteger and
 * ParseBoolean are called directly on tables of good and bad spellings. The FlagSet tests first
 * register options with the Add calls, each bound to a variable of the test, and then either print
 * the listing or call Parse. Parse writes through those bound pointers, and WasSet and ValuesGiven
 * afterwards tell what the command line itself supplied.
 */
#include "cli/flag_set.h"

#include <gtest/gtest.h>

namespace docferry::cli {
namespace {

// value counts only when ok is true, and error only when it is false.
struct IntegerCase {
  std::string text;
  bool ok;
  int64_t value;
  std::string error;
};

TEST(ParseInteger, AcceptsTheBasesSignsAndUnderscoresOfTheOptionSyntax) {
  // A leading 0 alone means octal, so 017 is 15 and 08 fails. One underscore may stand between
  // digits or right after a base prefix, but not at either end or doubled. The sign decides the
  // limit: 9223372036854775808 is out of range, yet fits with a minus in front.
  const IntegerCase cases[] = {
      {"0", true, 0, ""},
      {"42", true, 42, ""},
      {"+7", true, 7, ""},
      {"-3", true, -3, ""},
      {"0x10", true, 16, ""},
      {"0X1f", true, 31, ""},
      {"0o17", true, 15, ""},
      {"017", true, 15, ""},
      {"0b101", true, 5, ""},
      {"-0b11", true, -3, ""},
      {"1_000", true, 1000, ""},
      {"0x_ff", true, 255, ""},
      {"0_7", true, 7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"0x8000000000000000", false, 0, "value out of range"},
      {"", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {"abc", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"0b2", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {"0x__1", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"1.5", false, 0, "parse error"},
  };
  for (const IntegerCase& c : cases) {
    int64_t value = 0;
    std::string error;
    EXPECT_EQ(ParseInteger(c.text, value, error), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(value, c.value) << c.text;
    else EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ParseBoolean, AcceptsExactlyTheTwelveSpellings) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected result, so a parser that returns true without writing
    // the value fails the test.
    bool value = false;
    EXPECT_TRUE(ParseBoolean(word, value) && value) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool value = true;
    EXPECT_TRUE(ParseBoolean(word, value) && !value) << word;
  }
  for (const char* word : {"", "yes", "tRUE", "maybe", "2", " true"}) {
    bool value = false;
    EXPECT_FALSE(ParseBoolean(word, value)) << word;
  }
}

TEST(FlagSetListing, SortsNamesAndLaysOutKindsDefaultsAndShortNames) {
  FlagSet flags;
  std::string text, hidden, empty;
  int64_t number = 0, zero = 0;
  bool on = false, off = false;
  flags.AddText("zeta", &text, "a \"q\"\n", "Text help");
  // The last argument, false, keeps this default out of the listing.
  flags.AddText("secret", &hidden, "hunter2", "Hidden default", false);
  flags.AddText("e", &empty, "", "Empty default");
  flags.AddInteger("count", &number, 4, "Number help");
  flags.AddInteger("none", &zero, 0, "Zero default");
  flags.AddBoolean("b", &on, true, "Short boolean\nsecond line");
  flags.AddBoolean("off", &off, false, "False default");
  // Only a one-letter boolean has its help on the same line, after a tab; further help lines are
  // indented alike. Defaults of 0 and false get no default clause, and a text default is quoted
  // with its quotes and newlines escaped.
  EXPECT_EQ(flags.Listing(),
            "  -b\tShort boolean\n    \tsecond line (default true)\n"
            "  -count int\n    \tNumber help (default 4)\n"
            "  -e string\n    \tEmpty default\n"
            "  -none int\n    \tZero default\n"
            "  -off\n    \tFalse default\n"
            "  -secret string\n    \tHidden default\n"
            "  -zeta string\n    \tText help (default \"a \\\"q\\\"\\n\")\n");
}

TEST(FlagSetWasSet, TellsAnExplicitValueFromTheDefault) {
  FlagSet flags;
  std::string user, pass;
  int64_t count = 0;
  bool quiet = false, other = false;
  flags.AddText("user", &user, "_SYSTEM", "User");
  flags.AddText("pass", &pass, "", "Password", false);
  flags.AddInteger("count", &count, 4, "Count");
  flags.AddBoolean("q", &quiet, false, "Quiet");
  flags.AddBoolean("other", &other, false, "Other");
  // Covers a value in the next argument, a value after the equals sign and a boolean that takes
  // none. Parsing of options ends at the double dash.
  ASSERT_EQ(flags.Parse({"-user", "_SYSTEM", "-count=4", "-q", "--", "-other"}).Status, ParseStatus::Parsed);
  EXPECT_TRUE(flags.WasSet("user"));  // the same text as the default still counts as given
  EXPECT_TRUE(flags.WasSet("count"));
  EXPECT_TRUE(flags.WasSet("q"));
  EXPECT_FALSE(flags.WasSet("pass"));
  EXPECT_FALSE(flags.WasSet("other"));  // after "--": not an option
  EXPECT_FALSE(flags.WasSet("unknown"));
}

TEST(FlagSetList, EveryOccurrenceAddsAndTextValuesAreKept) {
  FlagSet flags;
  std::vector<std::string> patterns;
  std::string dir;
  flags.AddList("prune", &patterns, "Patterns");
  flags.AddText("dir", &dir, "", "Folder");
  // Both names write to the same variable, so the last one on the command line wins whichever
  // spelling it uses. ValuesGiven still keeps a separate history for each name.
  flags.AddText("d", &dir, "", "Folder (shorthand)");
  ASSERT_EQ(flags.Parse({"-prune", "A*", "-dir=x", "--prune=B*,C*", "-d", "y", "-dir", "z"}).Status, ParseStatus::Parsed);
  // The comma is not a separator here: B*,C* stays one entry, and splitting it is left to the
  // caller.
  EXPECT_EQ(patterns, (std::vector<std::string>{"A*", "B*,C*"}));
  EXPECT_EQ(dir, "z");  // a text option keeps its last value
  EXPECT_EQ(flags.ValuesGiven("dir"), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(flags.ValuesGiven("d"), std::vector<std::string>{"y"});
  EXPECT_EQ(flags.ValuesGiven("prune"), (std::vector<std::string>{"A*", "B*,C*"}));
  EXPECT_TRUE(flags.WasSet("prune"));
  // Listed like a text option, with no default clause.
  EXPECT_EQ(flags.Listing(), "  -d string\n    \tFolder (shorthand)\n  -dir string\n    \tFolder\n"
                             "  -prune string\n    \tPatterns\n");
  // Reuses patterns, which still holds two entries from the first set, to show that AddList clears
  // it before anything is parsed.
  FlagSet missing;
  missing.AddList("prune", &patterns, "Patterns");
  EXPECT_TRUE(patterns.empty());  // registration starts the list empty
  EXPECT_EQ(missing.Parse({"-prune"}).Message, "flag needs an argument: -prune");
}

}  // namespace
}  // namespace docferry::cli
