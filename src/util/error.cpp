/*
 * Puts a context in front of an error and keeps the original as its shared, read-only cause.
 */
#include "util/error.h"

namespace docferry {

Error Error::Wrap(const std::string& context, Error cause) {
  Error wrapped(context + ": " + cause.message(), cause.source_, cause.kind_, cause.httpStatus_);
  // Moved only here, since the line above still reads `cause`.
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

}  // namespace docferry
