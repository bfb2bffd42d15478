// Telling a server that has gone from one that refuses a request: once several requests in a
// row got no answer at all (refused, reset, timed out, TLS failure) with none answered in
// between, the rest would fail the same way, each after its own wait. The run stops handing
// out work instead, says how much it left undone, and compiles nothing.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace docferry::pipeline {

// Requests in a row without an answer after which the server counts as gone.
inline constexpr int kNoAnswerLimit = 5;

// Counts, from any worker, the requests in a row that got no answer.
class ServerGoneWatch {
 public:
  // One finished request: its error, or nothing when it succeeded. Any answer, even an error
  // answer, breaks the row.
  void Record(const std::optional<Error>& error);
  bool Gone() const;
  // The last failure of the row that made the server count as gone.
  std::optional<Error> LastFailure() const;

 private:
  mutable std::mutex mutex_;
  int inARow_ = 0;
  bool gone_ = false;
  std::optional<Error> last_;
};

// The run's error once the server is gone: what gave up, what failed last, how many documents
// were never attempted.
Error ServerGoneError(std::string_view whatGaveUp, const Error& lastFailure, size_t notAttempted);

}  // namespace docferry::pipeline
