#include "net/wait_budget.h"

#include <gtest/gtest.h>

namespace docferry::net {
namespace {

using namespace std::chrono_literals;

// Waits that overlap hold the run once; a wait that would pass the budget is refused whole.
TEST(WaitBudget, CountsTheTimeTheRunIsHeld) {
  WaitBudget budget(10s);
  const auto start = WaitBudget::Clock::time_point{} + 1h;
  EXPECT_TRUE(budget.Take(4s, start));
  EXPECT_TRUE(budget.Take(4s, start + 1s));  // overlaps the first by 3 s: adds 1 s
  EXPECT_EQ(budget.spent(), 5s);
  EXPECT_TRUE(budget.Take(5s, start + 10s));
  EXPECT_EQ(budget.spent(), 10s);
  EXPECT_FALSE(budget.Take(1s, start + 20s));
  EXPECT_EQ(budget.spent(), 10s);
}

}  // namespace
}  // namespace docferry::net
