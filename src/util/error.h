// The one error type of the program: a one-line message, optionally wrapping the error that
// caused it. A wrapped error reads "context: cause", and the cause stays inspectable.
// Besides its message an error says where it came from and what happened, so that hints, exit
// statuses, retries and the watch decide on those fields and never on the message's words.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace docferry {

// Where an error came from.
enum class ErrorSource : uint8_t {
  Unknown,
  IrisServer,  // a request to the IRIS server, or its answer
  GitLab,      // a request to GitLab, or its answer (tree, files, archive, blobs)
  LocalFiles,  // a file or folder on this machine
  Option,      // what the command line or the configuration file asked for
  Cancel,      // Ctrl-C or SIGTERM
};

// What happened.
enum class ErrorKind : uint8_t {
  Unknown,
  ConnectionRefused,   // nothing listens at the host and port
  NameNotResolved,     // the host name has no address
  ConnectionLost,      // the connection broke (reset, closed early, cut-off body)
  Timeout,             // the request's time ran out
  Certificate,         // the server's certificate was not accepted
  TlsPlainTextAnswer,  // the TLS handshake was answered in plain text: the server speaks http
  Tls,                 // any other TLS failure
  HttpStatus,          // the server answered with a status outside 2xx (see httpStatus())
  LimitExceeded,       // an answer, a file or a wait passed one of the run's limits
  BadAnswer,           // an answer of the wrong shape
  Refused,             // the run's own checks refused to go on (nothing was sent)
  Cancelled,
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorSource source, ErrorKind kind, long httpStatus = 0)
      : message_(std::move(message)), source_(source), kind_(kind), httpStatus_(httpStatus) {}

  // "context: <cause's message>", keeping the cause reachable through cause() and taking over
  // where it came from and what happened.
  static Error Wrap(const std::string& context, Error cause);

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr when this error was not built by Wrap.
  const Error* cause() const { return cause_.get(); }

  ErrorSource source() const { return source_; }
  ErrorKind kind() const { return kind_; }
  // The answer's status for ErrorKind::HttpStatus, else 0.
  long httpStatus() const { return httpStatus_; }

  // No answer came back from the server at all (refused, reset, timed out, certificate refused),
  // as opposed to an answer that said no: a server that is gone, not one that refused a request.
  bool noAnswer() const {
    return kind_ == ErrorKind::ConnectionRefused || kind_ == ErrorKind::ConnectionLost ||
           kind_ == ErrorKind::Timeout || kind_ == ErrorKind::Certificate;
  }

  // Sets where the error came from; the clients set it on every error they return.
  Error& From(ErrorSource source) {
    source_ = source;
    return *this;
  }
  Error& Is(ErrorKind kind, long httpStatus = 0) {
    kind_ = kind;
    httpStatus_ = httpStatus;
    return *this;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorSource source_ = ErrorSource::Unknown;
  ErrorKind kind_ = ErrorKind::Unknown;
  long httpStatus_ = 0;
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
inline std::unexpected<Error> Fail(std::string message, ErrorSource source, ErrorKind kind, long httpStatus = 0) {
  return std::unexpected(Error(std::move(message), source, kind, httpStatus));
}

}  // namespace docferry
