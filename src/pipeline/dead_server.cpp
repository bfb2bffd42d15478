/*
 * Tells when a server has stopped answering, by counting unanswered requests in a row across the
 * worker threads under one mutex, and words the error that ends the run.
 */
#include "pipeline/dead_server.h"

#include <fmt/format.h>

namespace docferry::pipeline {

void ServerGoneWatch::Record(const std::optional<Error>& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Once gone, the watch stays so: a late success from another worker does not reset it.
  if (gone_) return;
  if (!error || !error->noAnswer()) {
    inARow_ = 0;
    return;
  }
  last_ = *error;
  // Counts first, then compares, so the failure that reaches kNoAnswerLimit already trips it.
  gone_ = ++inARow_ >= kNoAnswerLimit;
}

bool ServerGoneWatch::Gone() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return gone_;
}

std::optional<Error> ServerGoneWatch::LastFailure() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_;
}

Error ServerGoneError(std::string_view whatGaveUp, const Error& lastFailure, size_t notAttempted) {
  return Error(fmt::format("the server stopped answering: {} (last: {}); {} document(s) not attempted, nothing "
                           "compiled. Check that the server is up and reachable, then run again",
                           whatGaveUp, lastFailure.message(), notAttempted),
               lastFailure.source(), lastFailure.kind(), lastFailure.httpStatus());
}

}  // namespace docferry::pipeline
