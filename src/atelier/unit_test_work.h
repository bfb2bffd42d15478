// Running %UnitTest test classes through the server's work queue (servers of API version 8 and
// later): one POST starts the run of the named classes, each poll hands out the console lines
// and the test results that finished since the previous one, and CancelWork (work_queue.h)
// stops it. The classes must already be on the server and compiled.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atelier/client.h"
#include "atelier/messages.h"
#include "atelier/work_queue.h"
#include "util/error.h"

namespace docferry::atelier {

// The first Atelier API version whose work queue runs unit tests.
inline constexpr int64_t kUnitTestApiVersion = 8;

// Starts running `classes`. Not safe to repeat. QueueMissing (404 or 405) means the server
// cannot run them: its work queue does not know the request.
Result<WorkStart> StartUnitTestWork(const Client& client, std::string_view ns, const std::vector<std::string>& classes);

struct UnitTestPoll {
  bool Done = false;  // the final answer; the server has now forgotten the run
  bool Busy = false;  // 423: ask again a moment later
  std::optional<std::chrono::seconds> RetryAfter;
  std::vector<std::string> Console;  // lines written since the previous poll
  std::vector<TestResult> Results;   // what finished since the previous poll, methods before their class
  StatusRep Status;                  // errors here with Done: the run could not start or broke off
  // Why the answer cannot be used (a body that does not decode, or a `result` that is no list
  // where one must be); nothing else in the poll is then filled in. The run may still be going
  // on the server.
  std::optional<Error> Unusable;
};

// One poll. Safe to repeat. Errors: those of the request routine; an answer that came but
// cannot be used is told in Unusable.
Result<UnitTestPoll> PollUnitTestWork(const Client& client, std::string_view ns, std::string_view id,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace docferry::atelier
