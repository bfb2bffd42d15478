#include "atelier/unit_test_work.h"

#include <fmt/format.h>

namespace docferry::atelier {
namespace {

// Results come as a list. A running poll may instead carry the envelope's empty object, and so
// may a final answer whose errors say the run could not start; anything else would let a run
// pass on results that never came. Only an answer without results needs the second look.
std::optional<Error> wrongShape(const UnitTestWorkResponse& answer, std::string_view body, bool done) {
  if (!answer.Results.empty()) return std::nullopt;
  Result<nlohmann::json> result = ParseResultMember(body);
  std::string type = result ? result->type_name() : "missing";
  if (type == "array") return std::nullopt;
  if (type == "object" && (!done || !answer.Status.Errors.empty())) return std::nullopt;
  std::string what = type == "missing" || type == "null" ? type : (type == "object" ? "an " : "a ") + type;
  return Error(fmt::format("the server's {} answer on the unit-test run has no list of results (\"result\" is {}); "
                           "the server may not be an IRIS server that runs unit tests",
                           done ? "final" : "running", what),
               ErrorSource::IrisServer, ErrorKind::BadAnswer);
}

}  // namespace

Result<WorkStart> StartUnitTestWork(const Client& client, std::string_view ns, const std::vector<std::string>& classes) {
  return StartWork(client, ns, EncodeUnitTestWork(classes), "unit-test");
}

Result<UnitTestPoll> PollUnitTestWork(const Client& client, std::string_view ns, std::string_view id,
                                      std::optional<std::chrono::milliseconds> timeout) {
  Result<WorkPollAnswer> fetched = FetchWorkPoll(client, ns, id, timeout);
  if (!fetched) return std::unexpected(fetched.error());
  UnitTestPoll poll{.Done = fetched->Done, .Busy = fetched->Busy, .RetryAfter = fetched->RetryAfter};
  if (poll.Busy) return poll;
  Result<UnitTestWorkResponse> answer = DecodeUnitTestWorkResponse(fetched->Body);
  if (!answer) {
    poll.Unusable = BadAnswer("failed to unmarshal unit-test work response", answer.error()).error();
    return poll;
  }
  if (std::optional<Error> shape = wrongShape(*answer, fetched->Body, poll.Done)) {
    poll.Unusable = std::move(shape);
    return poll;
  }
  poll.Console = std::move(answer->Console);
  poll.Results = std::move(answer->Results);
  poll.Status = std::move(answer->Status);
  return poll;
}

}  // namespace docferry::atelier
