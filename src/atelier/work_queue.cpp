/*
 * Starts, polls and cancels works that the server runs on its own, through separate HTTP requests.
 * StartWork obtains the id that later polls and a cancel must name; FetchWorkPoll reads the state
 * of a work from the status and headers, and PollWork adds the decoding of the body. Nothing is
 * remembered here between calls, so the caller keeps the id and paces its polls by Done, Busy and
 * RetryAfter. Status codes with a meaning of their own are tested before the outcome's general
 * error, so they come back as results and not as failures.
 */
#include "atelier/work_queue.h"

#include "net/retry_policy.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>

#include "util/escape.h"
#include "util/quote.h"

namespace docferry::atelier {
namespace {

std::string namespacePath(const Client& client, std::string_view ns) {
  return EscapePathSegment(client.NamespaceOr(ns));
}

std::optional<std::string> headerValue(const RequestOutcome& outcome, std::string_view name) {
  for (const net::Header& header : outcome.Headers) {
    // Without the size test, a longer header such as "Location-Extra" would match "Location" on
    // its first eight characters. When a header is repeated, the first one wins.
    if (header.Name.size() == name.size() && strncasecmp(header.Name.data(), name.data(), name.size()) == 0)
      return header.Value;
  }
  return std::nullopt;
}

const net::AnswerLimit kWorkAnswerLimit{net::kJsonAnswerLimit, "work-queue answer"};

// True for an empty id too, so a caller must rule that out first, as StartWork does. The explicit
// ASCII ranges keep the locale out of the decision.
bool isPlainId(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Trailing slashes must go first, or the last segment would be empty: "/v1/USER/work/Ab12/" loses
// its final slash, then everything up to the last remaining one, which leaves "Ab12". A bare
// "Ab12?x=1" has no slash and is cut at the question mark.
std::string WorkIdFromLocation(std::string_view location) {
  std::string value = trimmed(location);
  while (value.ends_with('/')) value.pop_back();
  if (size_t slash = value.rfind('/'); slash != std::string::npos) value.erase(0, slash + 1);
  if (size_t query = value.find_first_of("?#"); query != std::string::npos) value.erase(query);
  return value;
}

Result<WorkStart> StartWork(const Client& client, std::string_view ns, const std::string& body, std::string_view kind) {
  // Not safe to repeat: each accepted request starts one more work.
  RequestOutcome outcome = client.doRequest("POST", fmt::format("/v1/{}/work", namespacePath(client, ns)), body,
                                            net::Repeat::OnlyIfNotSent, {.AnswerLimit = kWorkAnswerLimit});
  if (outcome.Status == 404 || outcome.Status == 405) return WorkStart{.QueueMissing = true};
  if (outcome.Error) return std::unexpected(*outcome.Error);
  // A missing header is treated as empty text, which yields an empty id and so the error below.
  std::string id = WorkIdFromLocation(headerValue(outcome, "Location").value_or(""));
  if (id.empty())
    return Fail(fmt::format("{} work accepted without an id: HTTP {} with no usable Location header", kind,
                            outcome.Status),
                ErrorSource::IrisServer, ErrorKind::BadAnswer);
  // The id goes into the URLs of the polls and of the cancel: "..", say, would name another resource.
  if (!isPlainId(id)) {
    return Fail(fmt::format("{} work accepted with an unusable id {}: a work id is made of letters and digits "
                            "only; the server may not be an IRIS server",
                            kind, Quote(net::CutForDisplay(id))),
                ErrorSource::IrisServer, ErrorKind::BadAnswer);
  }
  return WorkStart{.ID = std::move(id)};
}

Result<WorkStart> StartCompileWork(const Client& client, std::string_view ns, const std::vector<std::string>& docNames,
                                   std::string_view flags) {
  const std::string_view sent = flags.empty() ? std::string_view(kDefaultCompileFlags) : flags;
  return StartWork(client, ns, EncodeCompileWork(docNames, sent), "compile");
}

Result<WorkPollAnswer> FetchWorkPoll(const Client& client, std::string_view ns, std::string_view id,
                                     std::optional<std::chrono::milliseconds> timeout) {
  // Safe to repeat: a poll only reads (the lines it hands out are lost if its answer is).
  RequestOutcome outcome =
      client.doRequest("GET", fmt::format("/v1/{}/work/{}", namespacePath(client, ns), EscapePathSegment(id)),
                       std::nullopt, net::Repeat::Safe, {.AnswerLimit = kWorkAnswerLimit, .Timeout = timeout});
  WorkPollAnswer answer;
  // Read ahead of the status checks so that a Busy answer can carry the suggested wait too.
  if (std::optional<std::string> retry = headerValue(outcome, "Retry-After")) {
    // A Retry-After that is neither seconds nor a date still says "not done yet".
    std::optional<std::chrono::milliseconds> wait =
        net::ParseRetryAfter(*retry, std::chrono::system_clock::now(), std::chrono::seconds(1));
    // Rounded up to whole seconds, so a wait of 1500 ms becomes 2 s and is not cut short.
    answer.RetryAfter = std::chrono::ceil<std::chrono::seconds>(wait.value_or(std::chrono::seconds(1)));
  }
  if (outcome.Status == 423) {
    answer.Busy = true;
    return answer;
  }
  if (outcome.Error) return std::unexpected(*outcome.Error);
  // An outcome with an error has already returned, so a failed request that lacks a Retry-After is
  // not taken for a finished work.
  answer.Done = !answer.RetryAfter.has_value();
  answer.Body = std::move(outcome.Body);
  return answer;
}

Result<WorkPoll> PollWork(const Client& client, std::string_view ns, std::string_view id,
                          std::optional<std::chrono::milliseconds> timeout) {
  Result<WorkPollAnswer> fetched = FetchWorkPoll(client, ns, id, timeout);
  if (!fetched) return std::unexpected(fetched.error());
  WorkPoll poll{.Done = fetched->Done, .Busy = fetched->Busy, .RetryAfter = fetched->RetryAfter};
  // A Busy answer has an empty body, so it must return before the decoding; Console and Status
  // keep their defaults.
  if (poll.Busy) return poll;
  Result<WorkResponse> answer = DecodeWorkResponse(fetched->Body);
  if (!answer) return BadAnswer("failed to unmarshal work response", answer.error());
  poll.Console = std::move(answer->Console);
  poll.Status = std::move(answer->Status);
  return poll;
}

Result<void> CancelWork(const Client& client, std::string_view ns, std::string_view id,
                        std::chrono::milliseconds timeout) {
  // Safe to repeat: a work already cancelled answers 404, which counts as done.
  RequestOutcome outcome =
      client.doRequest("DELETE", fmt::format("/v1/{}/work/{}", namespacePath(client, ns), EscapePathSegment(id)),
                       std::nullopt, net::Repeat::Safe, {.AnswerLimit = kWorkAnswerLimit, .Timeout = timeout});
  // Must precede the error check, or cancelling a work that has just ended could be reported as a
  // failure.
  if (outcome.Status == 404) return {};
  if (outcome.Error) return std::unexpected(*outcome.Error);
  return {};
}

}  // namespace docferry::atelier
