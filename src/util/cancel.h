// Ctrl-C and SIGTERM. A thread of its own takes the signals and only records which one arrived;
// the run looks at the flag at safe points (before handing out a job, between polls, during a
// wait) and cancels from there. A second signal ends the process at once, for a user who does
// not want to wait for the requests in flight; but never while the run's report is being
// written, and only after a short grace when a report is wanted.
#pragma once

#include <chrono>

namespace docferry {

// Starts taking SIGINT and SIGTERM. Called once by the program's entry point, before any other
// thread is started (threads inherit the blocked signals).
void InstallCancelHandlers();

// 0 while no cancel was asked for, otherwise the signal number (SIGINT or SIGTERM).
int CancelSignal();
inline bool CancelRequested() { return CancelSignal() != 0; }

// When the first cancel arrived; meaningful only once CancelRequested() is true.
std::chrono::steady_clock::time_point CancelRequestedAt();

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
// A descriptor that turns readable once a cancel is recorded, so a wait in poll() on other
// descriptors (the watch's inotify) ends at once on Ctrl-C. Never read from it.
int CancelWakeFd();

// For tests in one process: record a cancel as the handler would, and forget it again.
void RequestCancel(int signal);
void ResetCancel();

}  // namespace docferry
