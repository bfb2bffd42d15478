// The status line's text: phase, counts, rate and elapsed time at given instants.
#include "ui/progress.h"

#include <gtest/gtest.h>

namespace docferry::ui {
namespace {

using std::chrono::milliseconds;

// Instants are passed in as offsets from t0, so the expected figures are exact and nothing sleeps.
TEST(Progress, LineShowsThePhaseCountsRateAndElapsedTime) {
  const Progress::Clock::time_point t0{};
  Progress progress(t0);
  EXPECT_EQ(progress.Line(t0 + milliseconds(50)), "");  // nothing to show before the first phase

  progress.Phase("scanning", 0, t0);
  progress.Advance(1520);
  // A total of 0 gives the "found" form without a percentage; the rate is 1520 / 0.5 s = 3040.0.
  EXPECT_EQ(progress.Line(t0 + milliseconds(500)), "scanning 1520 found, 3040.0/s, elapsed 0.5s");

  progress.Phase("uploading", 264, t0 + milliseconds(1000));
  EXPECT_EQ(progress.Line(t0 + milliseconds(1100)), "uploading 0/264 (0%), elapsed 1.1s");
  progress.Advance();
  EXPECT_EQ(progress.Line(t0 + milliseconds(1150)), "uploading 1/264 (0%), elapsed 1.1s");  // no rate yet
  progress.Advance(11);
  // The rate runs from the phase's start, elapsed time from t0: 12 / 1.225 s = 9.8, but 2.2 s
  // elapsed. 12/264 is 4.5%, cut to 4.
  EXPECT_EQ(progress.Line(t0 + milliseconds(2225)), "uploading 12/264 (4%), 9.8/s, elapsed 2.2s");
  progress.Advance(252);
  EXPECT_EQ(progress.Line(t0 + milliseconds(7500)), "uploading 264/264 (100%), 40.6/s, elapsed 7.5s");

  progress.Phase("compiling", 0, t0 + milliseconds(7400));
  // The new phase starts its count afresh; with no total and nothing counted, only the name and
  // time remain.
  EXPECT_EQ(progress.Line(t0 + milliseconds(71'000)), "compiling, elapsed 1m11s");
}

TEST(Progress, ElapsedTimeIsShortAtEveryScale) {
  // Times are cut, not rounded, so 59'999 ms stays 59.9s. From an hour up the seconds go, and a
  // negative time shows as zero.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0.0s"},        {449, "0.4s"},       {59'999, "59.9s"},    {60'000, "1m00s"},
      {125'000, "2m05s"}, {3'599'999, "59m59s"}, {3'720'000, "1h02m"}, {-5, "0.0s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(FormatElapsed(milliseconds(ms)), text) << ms;
}

}  // namespace
}  // namespace docferry::ui
