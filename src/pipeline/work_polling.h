// Following a job of the server's work queue to its end: polls at a growing pace (no faster
// than the server's Retry-After asks), within a time limit, and cancels the job on the server
// when the limit passes or Ctrl-C or SIGTERM arrives. The compile and the unit tests run so.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "atelier/client.h"
#include "util/error.h"

namespace docferry::pipeline {

// Poll timing: the first poll goes out at once, the next after FirstPollDelay, and each wait
// after that is half as long again, up to the server's Retry-After (and never past MaxPollDelay).
struct PollTiming {
  std::chrono::milliseconds FirstPollDelay{100};
  std::chrono::milliseconds MaxPollDelay{10000};
  double Growth = 1.5;
};

// The wait before the next poll, given the previous wait (zero before the second poll).
std::chrono::milliseconds NextPollDelay(std::chrono::milliseconds previous,
                                        std::optional<std::chrono::seconds> retryAfter, const PollTiming& timing);

// What one poll told the loop.
struct PollStep {
  bool Done = false;  // the final answer
  std::optional<std::chrono::seconds> RetryAfter;
  // The server answered, but with something that cannot be used: the work is cancelled on the
  // server, since it may still be running, and the loop ends as Failed with this error.
  std::optional<Error> Unusable;
};

enum class WorkEnd { Done, Failed, TimedOut, Cancelled };

struct FollowedWork {
  WorkEnd End = WorkEnd::Done;
  std::optional<Error> Failure;  // Failed: why the poll request failed, or why its answer was unusable
  bool CancelSent = false;       // the work was cancelled on the server (always for TimedOut and Cancelled)
  // With CancelSent: "" when the server confirmed the cancel, else " (the server did not
  // confirm: ...)", to stand in the caller's message.
  std::string Unconfirmed;
};

// Polls the work `id` with `pollOnce` until it is done, a poll fails, `timeout` (counted from
// `started`; 0: no limit) passes, or a cancel arrives. `pollOnce` sends one poll, bounded by
// its argument when there is a limit, and takes in what the poll brought.
FollowedWork FollowWork(const atelier::Client& client, const std::string& ns, const std::string& id,
                        std::chrono::steady_clock::time_point started, std::chrono::milliseconds timeout,
                        const PollTiming& timing,
                        const std::function<Result<PollStep>(std::optional<std::chrono::milliseconds>)>& pollOnce);

// "SIGTERM" or "Ctrl-C", for the lines that say what stopped a work.
std::string SignalName(int signal);

}  // namespace docferry::pipeline
