/*
 * Checks the duration text format in both directions with one table each: text to whole
 * milliseconds, and milliseconds back to text. ParseDuration yields either a count or a message,
 * and the exact wording of each message is part of what is checked. FormatDuration has its own
 * table, because many spellings parse to the same value but only one is written.
 */
#include "cli/duration.h"

#include <gtest/gtest.h>

namespace docferry::cli {
namespace {

using std::chrono::milliseconds;

struct DurationCase {
  std::string text;
  int64_t millis;     // when it parses
  std::string error;  // when it does not
};

TEST(ParseDuration, ReadsGoStyleDurationsAndSaysWhatIsWrong) {
  // The upper limit is what fits in 64-bit nanoseconds, about 9.22337204e18: 2562047h is
  // 9.2233692e18 and parses, while 2562048h is 9.2233728e18 and does not.
  const DurationCase cases[] = {
      {"0", 0, ""},
      {"+0", 0, ""},
      {"0s", 0, ""},
      {"90s", 90'000, ""},
      {"15m", 900'000, ""},
      {"1h30m", 5'400'000, ""},
      {"250ms", 250, ""},
      {"1.5h", 5'400'000, ""},
      {".5s", 500, ""},
      {"2.s", 2'000, ""},
      {"1m0.25s", 60'250, ""},
      {"1h1m1s1ms", 3'661'001, ""},
      {"1500us", 2, ""},   // rounded up to whole milliseconds
      {"1ns", 1, ""},      // never rounded down to "no limit"
      {"2\xC2\xB5s", 1, ""},  // micro sign
      {"2562047h", 2562047LL * 3'600'000, ""},
      {"", 0, "empty duration"},
      {"90", 0, "missing unit in duration"},
      {"1h30", 0, "missing unit in duration"},
      {"10x", 0, "unknown unit \"x\" in duration"},
      {"5 s", 0, "unknown unit \" s\" in duration"},
      {"s", 0, "a number must come before each unit"},
      {".s", 0, "no number in duration"},
      {"-", 0, "no number in duration"},
      {"-5m", 0, "negative duration"},
      {"9999999999h", 0, "duration out of range"},
      {"2562048h", 0, "duration out of range"},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<milliseconds> parsed = ParseDuration(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->count(), c.millis);
    } else {
      ASSERT_FALSE(parsed) << parsed->count();
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

// Units below the largest one are written even when zero (15m0s), and milliseconds become a
// fraction of the seconds: 3661001 is 1h, 1m and 1.001s.
TEST(FormatDuration, WritesTheShortestGoStyleText) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0s"},          {250, "250ms"},       {1'000, "1s"},           {1'500, "1.5s"},
      {90'000, "1m30s"},  {900'000, "15m0s"},   {5'400'000, "1h30m0s"},  {3'661'001, "1h1m1.001s"},
  };
  for (const auto& [millis, text] : cases) EXPECT_EQ(FormatDuration(milliseconds(millis)), text);
}

}  // namespace
}  // namespace docferry::cli
