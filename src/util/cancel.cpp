#include "util/cancel.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace docferry {
namespace {

// Never destroyed: the signal thread may record into it until the process ends.
CancelState& processCancel() {
  static CancelState* state = new CancelState;
  return *state;
}
std::atomic<const CancelState*> gStandIn{nullptr};  // a ScopedCancel's state, when one lives
std::atomic<int64_t> gReportGraceMillis{0};  // 0: a second signal ends the process at once
std::atomic<bool> gWritingReport{false};
std::atomic<bool> gReportWritten{false};

// SIGINT and SIGTERM are blocked in every thread and taken by one thread of their own with
// sigwait, so recording them needs no asynchronous handler at all, and a thread blocked in a
// wait of any kind never delays them.
class SignalWatcher {
 public:
  SignalWatcher() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    // Threads inherit the mask: block before any other thread exists.
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { watch(); });
  }

  ~SignalWatcher() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);  // wakes the sigwait, which sees stopping_
    thread_.join();
  }

 private:
  void watch() {
    while (true) {
      int signal = 0;
      if (sigwait(&signals_, &signal) != 0) continue;
      if (stopping_) return;
      if (processCancel().Request(signal)) continue;
      // A second signal: the user does not want to wait for the requests in flight.
      if (!endAfterReport(signal)) return;
    }
  }

  // After a second signal: ends the process, at once or, when a report is wanted, once the
  // grace is over without the report written. False when the watcher is being stopped.
  bool endAfterReport(int signal) {
    const auto grace = std::chrono::milliseconds(gReportGraceMillis.load());
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
      if (gReportWritten) return true;  // the process is about to end by itself
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline && !gWritingReport) _exit(128 + signal);
      // Wait for the grace's end, a third signal, or (while the report is written) a moment.
      auto wait = gWritingReport ? std::chrono::milliseconds(10)
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      timespec timeout{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000};
      int another = sigtimedwait(&signals_, nullptr, &timeout);
      if (stopping_) return false;
      if (another > 0 && !gWritingReport) _exit(128 + another);
    }
  }

  sigset_t signals_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

CancelState::CancelState() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelState::~CancelState() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool CancelState::Request(int signal) {
  if (Signal() != 0) return false;
  // The time goes first, so whoever sees the signal also sees when it came.
  time_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  int expected = 0;
  if (!signal_.compare_exchange_strong(expected, signal)) return false;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
  return true;
}

std::chrono::steady_clock::time_point CancelState::RequestedAt() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(time_.load()));
}

const CancelState& CurrentCancel() {
  const CancelState* standIn = gStandIn.load();
  return standIn ? *standIn : processCancel();
}

ScopedCancel::ScopedCancel() : previous_(gStandIn.exchange(&state_)) {}
ScopedCancel::~ScopedCancel() { gStandIn.store(previous_); }

void InstallCancelHandlers() { static SignalWatcher watcher; }

int CancelExitStatus() { return CancelSignal() == 0 ? 0 : 128 + CancelSignal(); }

bool SleepUnlessCancelled(std::chrono::steady_clock::duration duration) {
  // Short slices: the flag is a plain atomic, and a tenth of a second is well inside what a
  // user waits for after Ctrl-C.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (true) {
    if (CancelRequested()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
}

void HoldSecondSignalForReport(std::chrono::milliseconds grace) { gReportGraceMillis.store(grace.count()); }

ReportWriting::ReportWriting() { gWritingReport.store(true); }
ReportWriting::~ReportWriting() {
  gReportWritten.store(true);
  gWritingReport.store(false);
}

}  // namespace docferry
