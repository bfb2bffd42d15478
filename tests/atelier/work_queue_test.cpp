// Compiling through the work queue, against the fake server's queue: what the requests carry,
// console lines handed out over several polls, the final answer, and cancelling.
#include "atelier/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include "fakes/fake_http.h"
#include "fakes/fake_iris.h"

namespace docferry::atelier {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;
using namespace std::chrono_literals;

// The id is the last path segment once surrounding spaces, a trailing slash and a query are
// dropped, so work/79?x=1 gives 79. A bare number passes through unchanged.
TEST(WorkQueue, ReadsTheIdFromTheLocation) {
  const std::pair<std::string, std::string> locations[] = {
      {"1234", "1234"}, {" 1234 ", "1234"}, {"/api/atelier/v1/USER/work/77", "77"},
      {"http://h/api/atelier/v1/USER/work/78/", "78"}, {"work/79?x=1", "79"}, {"", ""}};
  for (const auto& [location, id] : locations) EXPECT_EQ(WorkIdFromLocation(location), id) << location;
}

TEST(WorkQueue, HandsOutTheConsoleInPiecesUntilTheFinalAnswerThenForgetsTheWork) {
  // The compile lasts 400 ms and the loop below sleeps 50 ms between polls, so about eight polls
  // can find the work unfinished.
  FakeIris server(FakeIrisOptions{.compileDuration = 400ms});
  for (const char* name : {"A.mac", "B.mac", "C.mac"}) server.StoreDocument("USER", name, {" quit"}, false);
  auto client = NewClient(server.url(), "", "");

  auto started = StartCompileWork(*client, "", {"A.mac", "B.mac", "C.mac"}, "");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_FALSE(started->QueueMissing);
  EXPECT_EQ(started->ID, "1001");
  fakes::RecordedRequest request = server.Requests().back();
  EXPECT_EQ(request.method + " " + request.target, "POST /api/atelier/v1/USER/work");
  EXPECT_EQ(request.Header("content-type"), "application/json");
  EXPECT_EQ(request.body, R"({"request":"compile","documents":["A.mac","B.mac","C.mac"],"flags":"ck","source":false})");

  std::vector<std::string> console;
  int polls = 0;
  for (;; ++polls) {
    auto poll = PollWork(*client, "USER", started->ID);
    ASSERT_TRUE(poll) << poll.error().message();
    // Appended before Done is looked at, so lines that arrive with the final answer are kept too.
    console.insert(console.end(), poll->Console.begin(), poll->Console.end());
    if (poll->Done) {
      EXPECT_FALSE(poll->RetryAfter);
      EXPECT_TRUE(poll->Status.Errors.empty());
      break;
    }
    // The suggested wait is checked but not obeyed: sleeping 3 seconds would outlast the compile
    // and leave too few polls to see the console in pieces.
    EXPECT_EQ(poll->RetryAfter, std::chrono::seconds(3));
    // Stops the test after about five seconds of sleeping (100 times 50 ms) if Done never comes.
    ASSERT_LT(polls, 100);
    std::this_thread::sleep_for(50ms);
  }
  // Only unfinished answers are counted, as the break skips the increment. Four is well below the
  // expected eight, so a slow machine still passes.
  EXPECT_GE(polls, 4);
  EXPECT_EQ(console, (std::vector<std::string>{"", "Compilation started on 12/16/2026 10:11:12 with qualifiers 'ck'",
                                               "Compiling routine A.mac", "Compiling routine B.mac",
                                               "Compiling routine C.mac", "Compilation finished successfully in 0.012s.",
                                               ""}));
  // Each handout that carried lines adds 1; three or more shows that the console did not arrive in
  // one lump.
  size_t pieces = 0;
  for (const fakes::ConsoleHandout& handout : server.ConsoleHandouts()) pieces += !handout.lines.empty();
  EXPECT_GE(pieces, 3u);
  EXPECT_TRUE(server.IsCompiled("USER", "B.mac"));

  // A caller must stop polling at Done: the same id then gets a 404, which PollWork returns as an
  // error.
  auto gone = PollWork(*client, "USER", started->ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("Atelier API error (HTTP 404): ")) << gone.error().message();
}

TEST(WorkQueue, ReportsABusyWorkAndAFailedCompile) {
  FakeIris server;
  server.StoreDocument("USER", "Bad.cls", {"Class Bad", "{", " COMPILE_ERROR", "}"});
  auto client = NewClient(server.url(), "", "");
  auto started = StartCompileWork(*client, "USER", {"Bad.cls"}, "cuk");
  ASSERT_TRUE(started);
  // Busy is a successful poll, not an error: Done stays false, the wait is 1 second instead of 3,
  // and the next poll gets the real answer.
  server.AnswerWorkPollsBusy(1);
  auto busy = PollWork(*client, "USER", started->ID);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_TRUE(busy->Busy);
  EXPECT_FALSE(busy->Done);
  EXPECT_EQ(busy->RetryAfter, std::chrono::seconds(1));

  auto last = PollWork(*client, "USER", started->ID);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_TRUE(last->Done);
  // A failed compile still makes a successful poll; the failure is found in Status.Errors.
  ASSERT_EQ(last->Status.Errors.size(), 1u);
  EXPECT_EQ(last->Status.Summary, "ERROR #5030: An error occurred while compiling class 'Bad'");
  EXPECT_EQ(last->Console.end()[-2], "Detected 1 errors during compilation.");
}

TEST(WorkQueue, CancellingLeavesNothingRunningAndToleratesWorkAlreadyGone) {
  // At 60 seconds the work cannot end by itself during the test, so the count of 0 further down
  // must come from the cancel.
  FakeIris server(FakeIrisOptions{.compileDuration = 60s});
  server.StoreDocument("USER", "A.mac", {" quit"});
  auto client = NewClient(server.url(), "", "");
  auto started = StartCompileWork(*client, "USER", {"A.mac"}, "ck");
  ASSERT_TRUE(started);
  EXPECT_EQ(server.WorksInProgress(), 1u);
  ASSERT_TRUE(CancelWork(*client, "USER", started->ID));
  EXPECT_EQ(server.Requests().back().method + " " + server.Requests().back().target,
            "DELETE /api/atelier/v1/USER/work/1001");
  EXPECT_EQ(server.WorksInProgress(), 0u);
  EXPECT_TRUE(CancelWork(*client, "USER", started->ID));  // 404: already gone
}

TEST(WorkQueue, AServerWithoutTheQueueIsToldApartFromAFailure) {
  // A missing queue comes back as a success with QueueMissing set, so callers must test that flag
  // before they use ID.
  FakeIris without(FakeIrisOptions{.workQueue = false});
  auto missing = StartCompileWork(*NewClient(without.url(), "", ""), "USER", {"A.mac"}, "ck");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->QueueMissing);

  // Atomic: the server's threads read it, and only the socket orders that after the test's write.
  std::atomic<int> status = 405;
  // The handler reads status by reference at each request, so one server can play every reply
  // below. status is declared first and therefore outlives the server's threads.
  fakes::FakeHttpServer scripted([&](const fakes::RecordedRequest&) { return fakes::Reply{.status = status.load()}; });
  auto notAllowed = StartCompileWork(*NewClient(scripted.url(), "", ""), "USER", {"A.mac"}, "ck");
  ASSERT_TRUE(notAllowed);
  EXPECT_TRUE(notAllowed->QueueMissing);

  status = 500;
  auto failed = StartCompileWork(*NewClient(scripted.url(), "", ""), "USER", {"A.mac"}, "ck");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Atelier API error (HTTP 500): ");

  status = 202;  // accepted, but no Location
  // Without an id the work could be neither polled nor cancelled, so this is an error even though
  // the server accepted the request.
  auto noId = StartCompileWork(*NewClient(scripted.url(), "", ""), "USER", {"A.mac"}, "ck");
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().message(), "compile work accepted without an id: HTTP 202 with no usable Location header");
}

}  // namespace
}  // namespace docferry::atelier
