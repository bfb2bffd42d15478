#include "pipeline/work_polling.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>

#include "atelier/work_queue.h"
#include "util/cancel.h"

namespace docferry::pipeline {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds NextPollDelay(milliseconds previous, std::optional<std::chrono::seconds> retryAfter,
                           const PollTiming& timing) {
  if (previous.count() == 0) return timing.FirstPollDelay;
  milliseconds ceiling = timing.MaxPollDelay;
  if (retryAfter) ceiling = std::min<milliseconds>(ceiling, *retryAfter);
  milliseconds grown(static_cast<int64_t>(static_cast<double>(previous.count()) * timing.Growth));
  return std::max(timing.FirstPollDelay, std::min(grown, ceiling));
}

FollowedWork FollowWork(const atelier::Client& client, const std::string& ns, const std::string& id,
                        Clock::time_point started, milliseconds timeout, const PollTiming& timing,
                        const std::function<Result<PollStep>(std::optional<milliseconds>)>& pollOnce) {
  const bool limited = timeout.count() > 0;
  const Clock::time_point deadline = started + timeout;
  milliseconds delay(0);
  bool pollCut = false;  // a poll ran out of the time that was left
  auto cancelled = [&](WorkEnd end, std::optional<Error> failure = std::nullopt) {
    auto confirmed = atelier::CancelWork(client, ns, id);
    FollowedWork ended{end, std::move(failure), true};
    if (!confirmed) ended.Unconfirmed = fmt::format(" (the server did not confirm: {})", confirmed.error().message());
    return ended;
  };
  while (true) {
    const bool timedOut = limited && (pollCut || Clock::now() >= deadline);
    if (timedOut || CancelRequested()) return cancelled(timedOut ? WorkEnd::TimedOut : WorkEnd::Cancelled);

    // A poll the server leaves hanging must not outlast the limit either.
    std::optional<milliseconds> pollLimit;
    if (limited) pollLimit = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
    Result<PollStep> step = pollOnce(pollLimit);
    // Cut short by the limit or by a cancel: the top of the loop cancels the work. libcurl's
    // clock may end the poll a moment before ours reaches the deadline.
    constexpr milliseconds kClockSlack(100);
    pollCut = !step && limited && Clock::now() + kClockSlack >= deadline;
    if (!step && (pollCut || CancelRequested())) continue;
    if (!step) return FollowedWork{WorkEnd::Failed, std::move(step.error())};
    if (step->Unusable) return cancelled(WorkEnd::Failed, std::move(step->Unusable));
    if (step->Done) return FollowedWork{WorkEnd::Done};
    delay = NextPollDelay(delay, step->RetryAfter, timing);
    milliseconds wait = delay;
    if (limited) wait = std::clamp(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0), delay);
    SleepUnlessCancelled(wait);
  }
}

std::string SignalName(int signal) { return signal == SIGTERM ? "SIGTERM" : "Ctrl-C"; }

}  // namespace docferry::pipeline
