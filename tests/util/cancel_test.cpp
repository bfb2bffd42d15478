// The cancel state a run reads: a test's own stands in for the process's and leaves it alone.
#include "util/cancel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>

namespace docferry {
namespace {

bool readable(int fd) {
  pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&wait, 1, 0) == 1;
}

TEST(Cancel, AScopedStateIsWhatTheRunReadsAndTheFirstSignalStays) {
  const int processWakeFd = CancelWakeFd();
  {
    ScopedCancel cancel;
    EXPECT_FALSE(CancelRequested());
    EXPECT_NE(CancelWakeFd(), processWakeFd);
    EXPECT_FALSE(readable(CancelWakeFd()));
    EXPECT_TRUE(SleepUnlessCancelled(std::chrono::milliseconds(1)));

    const auto before = std::chrono::steady_clock::now();
    cancel.Request(SIGTERM);
    cancel.Request(SIGINT);  // a second signal does not replace the first
    EXPECT_TRUE(CancelRequested());
    EXPECT_EQ(CancelSignal(), SIGTERM);
    EXPECT_EQ(CancelExitStatus(), 143);
    EXPECT_GE(CancelRequestedAt(), before);
    EXPECT_TRUE(readable(CancelWakeFd()));
    EXPECT_FALSE(SleepUnlessCancelled(std::chrono::hours(1)));
  }
  // The process's own state was never touched: nothing to reset.
  EXPECT_FALSE(CancelRequested());
  EXPECT_EQ(CancelExitStatus(), 0);
  EXPECT_EQ(CancelWakeFd(), processWakeFd);
  EXPECT_FALSE(readable(processWakeFd));
}

}  // namespace
}  // namespace docferry
