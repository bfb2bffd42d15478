// When a burst of changes counts as over: quiet for 200 ms, or 1 s after its first change.
#include "watch/debounce.h"

#include <gtest/gtest.h>

#include <vector>

namespace docferry::watch {
namespace {

using namespace std::chrono_literals;

TEST(Debounce, EndsAfterTheQuietPeriodOrTheLongestWait) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> changes;  // offsets from the start
    std::chrono::milliseconds due;
  };
  const std::vector<Case> cases = {
      {"one change", {0ms}, 200ms},
      {"a save in three events", {0ms, 5ms, 40ms}, 240ms},
      {"a second save inside the quiet period", {0ms, 150ms}, 350ms},
      {"a steady stream of saves", {0ms, 150ms, 300ms, 450ms, 600ms, 750ms, 900ms}, 1000ms},
  };
  const Debounce::Clock::time_point start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Debounce debounce;
    EXPECT_FALSE(debounce.Due());
    for (auto at : c.changes) debounce.Changed(start + at);
    ASSERT_TRUE(debounce.Due());
    EXPECT_EQ(*debounce.Due() - start, c.due);
    EXPECT_FALSE(debounce.IsDue(start + c.due - 1ms));
    EXPECT_TRUE(debounce.IsDue(start + c.due));
    debounce.Reset();
    EXPECT_FALSE(debounce.Due());
  }
}

}  // namespace
}  // namespace docferry::watch
