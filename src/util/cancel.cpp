#include "util/cancel.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace docferry {
namespace {

std::atomic<int> gCancelSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void onSignal(int signal) {
  int expected = 0;
  if (!gCancelSignal.compare_exchange_strong(expected, signal)) _exit(128 + signal);  // the second one
}

}  // namespace

void InstallCancelHandlers() {
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int CancelSignal() { return gCancelSignal.load(std::memory_order_relaxed); }

int CancelExitStatus() { return CancelSignal() == 0 ? 0 : 128 + CancelSignal(); }

bool SleepUnlessCancelled(std::chrono::steady_clock::duration duration) {
  // Short slices: a signal handler cannot notify a condition variable, and a tenth of a
  // second is well inside what a user waits for after Ctrl-C.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (true) {
    if (CancelRequested()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
}

void RequestCancel(int signal) { gCancelSignal.store(signal); }
void ResetCancel() { gCancelSignal.store(0); }

}  // namespace docferry
