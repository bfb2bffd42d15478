// How the GitLab client's operations send their requests: one GET with the token, the failure
// messages of the operation, and no secret in any message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "gitlab/client.h"
#include "net/answer_limits.h"

namespace docferry::gitlab {

// The messages of one operation for each moment a request can fail.
struct FailureTexts {
  std::string_view ReadBody;   // context when the body could not be read in full
  std::string_view BadStatus;  // format with the status code and the body
  std::string_view Answer;     // what the answer is, for the error when it passes its limit
  size_t AnswerLimit;          // the largest answer taken in whole (a streamed body is the sink's to bound)
};

// One GET of `url`, whatever status it answers; failing only when no whole answer came.
Result<net::HttpResponse> GetAnswer(const Client& client, std::string url, const FailureTexts& texts,
                                    std::function<bool(std::string_view)> bodySink = {});

// The same, and any answer outside 200-299 becomes an error. The body is read whole, or
// with `bodySink` handed over piece by piece as it arrives (see net::HttpRequest).
Result<net::HttpResponse> GetChecked(const Client& client, std::string url, const FailureTexts& texts,
                                     std::function<bool(std::string_view)> bodySink = {});

std::string RefOrMain(std::string_view ref);

// `text` with every occurrence of the token masked.
std::string WithoutToken(std::string text, const std::string& token);

}  // namespace docferry::gitlab
