#include "atelier/unit_test_work.h"

namespace docferry::atelier {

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
  if (!answer) return BadAnswer("failed to unmarshal unit-test work response", answer.error());
  poll.Console = std::move(answer->Console);
  poll.Results = std::move(answer->Results);
  poll.Status = std::move(answer->Status);
  return poll;
}

}  // namespace docferry::atelier
