// The one error type of the program: a one-line message, optionally wrapping the error that
// caused it. A wrapped error reads "context: cause", and the cause stays inspectable.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace docferry {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: <cause's message>", keeping the cause reachable through cause().
  static Error Wrap(const std::string& context, Error cause);

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr when this error was not built by Wrap.
  const Error* cause() const { return cause_.get(); }

  // No answer came back from the server at all (refused, reset, timed out, TLS failure), as
  // opposed to an answer that said no. Wrapping keeps it, so a caller far up can tell a server
  // that is gone from one that refused a request.
  bool noAnswer() const { return noAnswer_; }
  Error& MarkNoAnswer() {
    noAnswer_ = true;
    return *this;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  bool noAnswer_ = false;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const std::string& context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}

}  // namespace docferry
