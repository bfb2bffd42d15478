// Compiling through the server's work queue: POST /v1/{ns}/work starts a compile and answers
// at once with the work's id; GET /v1/{ns}/work/{id} hands out the console lines written since
// the previous poll until the final answer; DELETE cancels. No gateway limit applies to the
// compile itself, since no request waits for it to finish.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atelier/client.h"
#include "atelier/messages.h"
#include "util/error.h"

namespace docferry::atelier {

struct WorkStart {
  std::string ID;             // from the Location header: a bare id
  bool QueueMissing = false;  // 404 or 405: the server has no work queue (ID is empty)
};

struct WorkPoll {
  bool Done = false;  // the final answer (no Retry-After); the server has now forgotten the work
  bool Busy = false;  // 423: another poll holds the work; ask again a moment later
  std::optional<std::chrono::seconds> RetryAfter;  // the server's suggested wait, when it gave one
  // Lines written since the previous poll; with Done, Status holds the compile's verdict.
  std::vector<std::string> Console;
  StatusRep Status;
};

// Starts a work with `body` (a compile's or a unit-test run's request). Not safe to repeat: a
// second request starts a second work. `kind` names the work in errors ("compile work ...").
// A 404 or 405 gives QueueMissing.
Result<WorkStart> StartWork(const Client& client, std::string_view ns, const std::string& body, std::string_view kind);

// One poll's answer before its body is decoded, the part every kind of work shares: the
// Retry-After that says whether it is done, 423 for a work another poll holds.
struct WorkPollAnswer {
  bool Done = false;
  bool Busy = false;
  std::optional<std::chrono::seconds> RetryAfter;
  std::string Body;  // empty when Busy
};

// One poll, undecoded. Safe to repeat. Errors: those of the request routine (a 404 means the
// work is gone). `timeout`, when given, bounds this poll below the client's own timeout.
Result<WorkPollAnswer> FetchWorkPoll(const Client& client, std::string_view ns, std::string_view id,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Starts compiling `docNames` with `flags` (kDefaultCompileFlags when empty). Not safe to repeat: a second
// request starts a second compile. Errors: those of the request routine, or "compile work
// accepted without an id: ..." when the 2xx answer has no usable Location header, or one whose
// id is not made of letters and digits only.
Result<WorkStart> StartCompileWork(const Client& client, std::string_view ns, const std::vector<std::string>& docNames,
                                   std::string_view flags);

// One poll. Safe to repeat. Errors: those of the request routine (a 404 means the work is
// gone), or "failed to unmarshal work response: %w".
// `timeout`, when given, bounds this poll below the client's own timeout.
Result<WorkPoll> PollWork(const Client& client, std::string_view ns, std::string_view id,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// How long a cancel waits for the server: it is sent when time is up or the user wants out, so
// it must not hold the run for the client's whole -timeout.
inline constexpr std::chrono::milliseconds kCancelWorkTimeout{5000};

// Cancels the work; what it compiled stays compiled. A 404 (work already gone) is no error.
Result<void> CancelWork(const Client& client, std::string_view ns, std::string_view id,
                        std::chrono::milliseconds timeout = kCancelWorkTimeout);

// The work id a Location header carries: the value itself, or its last path segment when a
// server sends a path or URL instead of the bare id. Empty when there is none.
std::string WorkIdFromLocation(std::string_view location);

}  // namespace docferry::atelier
