// Ctrl-C and SIGTERM. A thread of its own takes the signals and only records which one arrived;
// the run looks at the flag at safe points (before handing out a job, between polls, during a
// wait) and cancels from there. A second signal ends the process at once, for a user who does
// not want to wait for the requests in flight; but never while the run's report is being
// written, and only after a short grace when a report is wanted.
#pragma once

#include <atomic>
#include <chrono>

namespace docferry {

// What a cancel recorded: which signal and when, and a descriptor that turns readable once one
// is. The process has one, fed by SIGINT and SIGTERM; a test makes its own (ScopedCancel), so
// no test ever has to reset the process's.
class CancelState {
 public:
  CancelState();
  ~CancelState();
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // Records a cancel by `signal`; false, and nothing changed, when one was recorded already.
  bool Request(int signal);
  // 0 while no cancel was asked for, otherwise the signal number (SIGINT or SIGTERM).
  int Signal() const { return signal_.load(std::memory_order_relaxed); }
  // When the first cancel arrived; meaningful only once Signal() is not 0.
  std::chrono::steady_clock::time_point RequestedAt() const;
  // Readable once a cancel is recorded, so a wait in poll() on other descriptors (the watch's
  // inotify) ends at once on Ctrl-C. Never read from it.
  int WakeFd() const { return wakeFd_; }

 private:
  std::atomic<int> signal_{0};
  std::atomic<std::chrono::steady_clock::rep> time_{0};
  int wakeFd_ = -1;
};

// The state every reader below consults: the process's, unless a ScopedCancel stands in for it.
const CancelState& CurrentCancel();

// For a test: a cancel state of its own, in place of the process's while the object lives.
class ScopedCancel {
 public:
  ScopedCancel();
  ~ScopedCancel();
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  // Records a cancel as the signal thread records Ctrl-C or SIGTERM.
  void Request(int signal) { state_.Request(signal); }

 private:
  CancelState state_;
  const CancelState* previous_;
};

// Starts taking SIGINT and SIGTERM. Called once by the program's entry point, before any other
// thread is started (threads inherit the blocked signals).
void InstallCancelHandlers();

// The current state's answers, for the run's safe points.
inline int CancelSignal() { return CurrentCancel().Signal(); }
inline bool CancelRequested() { return CancelSignal() != 0; }
inline std::chrono::steady_clock::time_point CancelRequestedAt() { return CurrentCancel().RequestedAt(); }
inline int CancelWakeFd() { return CurrentCancel().WakeFd(); }

// The exit status a shell reports for the signal: 130 for SIGINT, 143 for SIGTERM.
int CancelExitStatus();

// Sleeps for `duration`, waking early when a cancel arrives. True when the whole time passed.
bool SleepUnlessCancelled(std::chrono::steady_clock::duration duration);

// With a report to write, a second signal no longer ends the process at once: the run gets
// `grace` to reach its report, and the process ends at the end of the grace only if the report
// is not written by then. A third signal ends it at once. No signal ends the process while the
// report is being written (see ReportWriting), so it is never lost half made.
void HoldSecondSignalForReport(std::chrono::milliseconds grace);

// Marks the writing of the report, during which a signal never ends the process.
class ReportWriting {
 public:
  ReportWriting();
  ~ReportWriting();
  ReportWriting(const ReportWriting&) = delete;
  ReportWriting& operator=(const ReportWriting&) = delete;
};

}  // namespace docferry
