// Running unit tests through the work queue: the request a run sends, the results handed out
// over several polls (methods before their class, nothing twice), the final answer after which
// the run is forgotten, cancelling, an old server, and strict decoding of the results.
#include "atelier/unit_test_work.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_iris.h"

namespace docferry::atelier {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;
using fakes::TestEnding;

// A real server's answer to a poll, byte for byte: two methods ended, then their class.
constexpr std::string_view kServerExample =
    R"json({"status":{"errors":[],"summary":""},"console":["    TestAdd() begins ...","      AssertEquals:1+1 (passed)","      LogMessage:Duration of execution: .000012 sec.","    TestAdd passed"],"result":[{"class":"Demo.Tests.Math","method":"Add","status":1,"duration":0.81,"failures":[]},{"class":"Demo.Tests.Math","method":"Div","status":0,"duration":1.2,"failures":[{"message":"AssertEquals: 1/0 should be 0","location":{"document":"Demo.Tests.Math.1.int","label":"zTestDiv","offset":3}}],"error":"ERROR #5002: ObjectScript error: <DIVIDE>zTestDiv+3^Demo.Tests.Math.1"},{"class":"Demo.Tests.Math","status":0,"duration":2.4,"failures":[{"message":"Div"}]}]})json";

// Decodes the recorded answer and checks each of its three shapes: a passed method, a failed
// method with a located failure and an error text, and the class that holds them.
TEST(UnitTestMessages, DecodesMethodAndClassResults) {
  auto decoded = DecodeUnitTestWorkResponse(kServerExample);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Console.size(), 4u);
  ASSERT_EQ(decoded->Results.size(), 3u);
  const TestResult& add = decoded->Results[0];
  EXPECT_EQ(add.Class, "Demo.Tests.Math");
  EXPECT_EQ(add.Method, "Add");
  EXPECT_EQ(add.Status, 1);
  // The comparison allows for the last few bits of rounding, as 0.81 has no exact binary form.
  EXPECT_DOUBLE_EQ(add.Duration, 0.81);
  EXPECT_TRUE(add.Failures.empty());
  EXPECT_EQ(add.Error, "");
  const TestResult& div = decoded->Results[1];
  ASSERT_EQ(div.Failures.size(), 1u);
  EXPECT_EQ(div.Failures[0].Message, "AssertEquals: 1/0 should be 0");
  // The location is optional, so it is asserted before being dereferenced. The class result
  // further down has a failure without one.
  ASSERT_TRUE(div.Failures[0].Location);
  EXPECT_EQ(div.Failures[0].Location->Document, "Demo.Tests.Math.1.int");
  EXPECT_EQ(div.Failures[0].Location->Label, "zTestDiv");
  EXPECT_EQ(div.Failures[0].Location->Offset, 3);
  EXPECT_EQ(div.Error, "ERROR #5002: ObjectScript error: <DIVIDE>zTestDiv+3^Demo.Tests.Math.1");
  const TestResult& cls = decoded->Results[2];
  // A missing method is what marks a result as the class's own. Its failures then name the methods
  // that failed, here Div, rather than assertions.
  EXPECT_FALSE(cls.Method);
  EXPECT_EQ(cls.Status, 0);
  EXPECT_EQ(cls.Failures[0].Message, "Div");
}

// The table holds both outcomes: a row with an empty error text must decode, any other must fail
// with exactly that message. An object, a null and an empty list are all accepted as the result,
// while a bare text is not.
TEST(UnitTestMessages, ReadsOptionalPartsAndRefusesWrongTypes) {
  struct Case {
    std::string result;  // the "result" member
    std::string error;   // "" when it decodes
  };
  const Case cases[] = {
      {R"({"content":{}})", ""},  // still running, or a run that could not start
      {R"(null)", ""},
      {R"([])", ""},
      {R"([{"class":"C","method":"M","status":7,"duration":3}])", ""},  // another status, an integer time
      {R"([{"class":"C","method":"M","failures":[{"message":"m","location":{"label":"zTestM"}}]}])", ""},
      {R"([{"Class":"C","METHOD":"M","status":null,"location":[]}])", ""},  // any letter case; unknown members
      {R"("done")", "member \"result\": expected an array, got string"},
      {R"([{"class":"C","status":"1"}])", "member \"result[0].status\": expected an integer within the signed "
                                          "64-bit range, got string"},
      {R"([{"class":"C","status":1.5}])", "member \"result[0].status\": expected an integer within the signed "
                                          "64-bit range, got number"},
      {R"([{"class":"C","duration":"2ms"}])", "member \"result[0].duration\": expected a number, got string"},
      {R"([{"class":"C","method":4}])", "member \"result[0].method\": expected a string, got number"},
      {R"([{"class":"C","failures":{"message":"m"}}])", "member \"result[0].failures\": expected an array, got object"},
      {R"([{"class":"C","failures":[{"location":{"offset":"3"}}]}])",
       "member \"result[0].failures[0].location.offset\": expected an integer within the signed 64-bit range, got "
       "string"},
      {R"([{"class":"C","error":{}}])", "member \"result[0].error\": expected a string, got object"},
  };
  for (const Case& c : cases) {
    // Each fragment is put into an otherwise valid answer, so the result member alone decides the
    // outcome.
    std::string body = R"({"status":{"errors":[],"summary":""},"console":[],"result":)" + c.result + "}";
    auto decoded = DecodeUnitTestWorkResponse(body);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.result << ": " << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded) << c.result;
      // List positions in the path count from 0, so result[0].failures[0].location.offset leads to
      // the very member at fault.
      EXPECT_EQ(decoded.error().message(), c.error) << c.result;
    }
  }
  auto partial = DecodeUnitTestWorkResponse(
      R"({"result":[{"class":"C","method":"M","failures":[{"message":"m","location":{"label":"zTestM"}}]}]})");
  ASSERT_TRUE(partial);
  // An absent status or offset stays unset instead of turning into 0. Status 0 means failed and
  // offset 0 could be a real position, so a default would invent information.
  EXPECT_FALSE(partial->Results[0].Status);
  EXPECT_EQ(partial->Results[0].Failures[0].Location->Label, "zTestM");
  EXPECT_FALSE(partial->Results[0].Failures[0].Location->Offset);
}

TEST(UnitTestMessages, WritesTheRequestBody) {
  // Class names are escaped as JSON texts, the order of the list is kept, and console is sent as
  // true even when there are no tests.
  EXPECT_EQ(EncodeUnitTestWork({"Demo.Tests.Math", "Demo.Tests.\"Q\""}),
            R"({"request":"unittest","tests":[{"class":"Demo.Tests.Math"},{"class":"Demo.Tests.\"Q\""}],"console":true})");
  EXPECT_EQ(EncodeUnitTestWork({}), R"({"request":"unittest","tests":[],"console":true})");
}

// The server's classes: four methods of each ending, so every shape of result goes by.
void addClasses(FakeIris& server) {
  // The durations add up to 3.75, which a later test expects as the duration of the class. One
  // failed and one errored method make this class fail, while the one below has only a pass and a
  // skip and passes.
  server.AddTestClass({"Demo.Tests.Math",
                       {{"Add", TestEnding::Pass, 0.5}, {"Div", TestEnding::Fail, 1.25}, {"Sqrt", TestEnding::Error, 2}}});
  server.AddTestClass({"Demo.Tests.Text", {{"Upper", TestEnding::Pass, 1}, {"Big", TestEnding::Skip, 0}}});
}

// Follows one run from its start through three polls to its end. Seven results are due: three
// methods and their class, then two methods and theirs. The third class is requested but was never
// added to the server, so it yields nothing.
TEST(UnitTestWork, HandsOutResultsOverThePollsMethodsBeforeTheirClassThenForgetsTheRun) {
  FakeIris server;
  addClasses(server);
  server.SetUnitTestPolls(3);
  auto client = NewClient(server.url(), "", "");
  auto started = StartUnitTestWork(*client, "USER", {"Demo.Tests.Math", "Demo.Tests.Text", "Demo.Tests.Gone"});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_FALSE(started->QueueMissing);
  // Copied before the first poll, while the last recorded request is still the POST that started
  // the run.
  fakes::RecordedRequest request = server.Requests().back();
  EXPECT_EQ(request.method + " " + request.target, "POST /api/atelier/v1/USER/work");
  EXPECT_EQ(request.Header("content-type"), "application/json");
  EXPECT_EQ(request.body,
            R"({"request":"unittest","tests":[{"class":"Demo.Tests.Math"},{"class":"Demo.Tests.Text"},)"
            R"({"class":"Demo.Tests.Gone"}],"console":true})");

  std::vector<std::string> seen;  // "Class:Method" or "Class" per result, in order
  std::vector<size_t> perPoll;
  // The loop has no condition of its own, but it cannot run on: at the third poll it either breaks
  // or fails the assertion on Done, which leaves the test.
  for (int poll = 1;; ++poll) {
    auto answer = PollUnitTestWork(*client, "USER", started->ID);
    ASSERT_TRUE(answer) << answer.error().message();
    perPoll.push_back(answer->Results.size());
    for (const TestResult& result : answer->Results)
      seen.push_back(result.Method ? result.Class + ":" + *result.Method : result.Class);
    // An unfinished answer carries the server's wish for a pause of three seconds, the final one
    // carries none. The test only checks the value and polls again at once.
    if (poll < 3) {
      EXPECT_FALSE(answer->Done);
      EXPECT_EQ(answer->RetryAfter, std::chrono::seconds(3));
    } else {
      ASSERT_TRUE(answer->Done);
      EXPECT_FALSE(answer->RetryAfter);
      EXPECT_TRUE(answer->Status.Errors.empty());
      break;
    }
  }
  // A class the server does not have is passed over silently.
  EXPECT_EQ(seen, (std::vector<std::string>{"Demo.Tests.Math:Add", "Demo.Tests.Math:Div", "Demo.Tests.Math:Sqrt",
                                            "Demo.Tests.Math", "Demo.Tests.Text:Upper", "Demo.Tests.Text:Big",
                                            "Demo.Tests.Text"}));
  // A class may arrive in a later poll than its methods. The first poll brings Add, Div and Sqrt,
  // the second the class Demo.Tests.Math and Upper, the third Big and the class Demo.Tests.Text.
  EXPECT_EQ(perPoll, (std::vector<size_t>{3, 2, 2}));
  EXPECT_EQ(server.WorksInProgress(), 0u);

  // The final answer ended the run on the server, so its ID is now unknown and another poll is an
  // error. A caller must therefore stop polling once Done is set.
  auto gone = PollUnitTestWork(*client, "USER", started->ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("Atelier API error (HTTP 404): ")) << gone.error().message();
}

// Scripted with the real server's own texts, the fake answers the poll with that very body:
// the same members in the same order, the same console lines.
TEST(UnitTestWork, TheFakeAnswersAPollWordForWordAsAServerDoes) {
  FakeIris server;
  // An empty list scripts a method or class that prints nothing. The expected answer holds just
  // the four console lines of Add, so both Div and the class are given it.
  const std::vector<std::string> none;
  // The class duration is scripted as 2.4, which is more than the 2.01 its methods add up to, so
  // it has to be given here and cannot be left to a sum.
  server.AddTestClass({"Demo.Tests.Math",
                       {{.name = "Add",
                         .ending = TestEnding::Pass,
                         .durationMs = 0.81,
                         .console = std::vector<std::string>{"    TestAdd() begins ...", "      AssertEquals:1+1 (passed)",
                                                             "      LogMessage:Duration of execution: .000012 sec.",
                                                             "    TestAdd passed"}},
                        {.name = "Div",
                         .ending = TestEnding::Fail,
                         .durationMs = 1.2,
                         .assertion = "AssertEquals: 1/0 should be 0",
                         .error = "ERROR #5002: ObjectScript error: <DIVIDE>zTestDiv+3^Demo.Tests.Math.1",
                         .console = none}},
                       2.4,
                       none});
  auto client = NewClient(server.url(), "", "");
  auto started = StartUnitTestWork(*client, "USER", {"Demo.Tests.Math"});
  ASSERT_TRUE(started) << started.error().message();
  // A bare HTTP client fetches the poll, because the decoded form would hide the order of members
  // and the spelling of numbers, which the comparison below is about.
  httplib::Client http("127.0.0.1", server.port());
  auto answer = http.Get("/api/atelier/v1/USER/work/" + started->ID);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kServerExample);
}

// The number of polls is not set here, and the first poll returns the whole run. The results come
// in a fixed order, which the indexes below rely on: Add, Div, Sqrt, their class, Upper, Big,
// their class.
TEST(UnitTestWork, TheFakeWritesEachEndingAsAServerDoes) {
  FakeIris server;
  addClasses(server);
  auto client = NewClient(server.url(), "", "");
  auto started = StartUnitTestWork(*client, "USER", {"Demo.Tests.Math", "Demo.Tests.Text"});
  ASSERT_TRUE(started);
  auto answer = PollUnitTestWork(*client, "USER", started->ID);
  // Checks the answer before looking into it, so a failed poll ends the test instead of
  // dereferencing an error.
  ASSERT_TRUE(answer && answer->Done);
  ASSERT_EQ(answer->Results.size(), 7u);
  const TestResult& div = answer->Results[1];
  EXPECT_EQ(div.Status, 0);
  ASSERT_EQ(div.Failures.size(), 1u);
  EXPECT_EQ(div.Failures[0].Location->Document, "Demo.Tests.Math.1.int");
  EXPECT_EQ(div.Failures[0].Location->Label, "zTestDiv");
  EXPECT_EQ(div.Error, "");
  const TestResult& sqrt = answer->Results[2];
  // A method that broke off with an error has the same status as one whose assertion failed. The
  // two differ in the rest: this one has an error text and no failures, Div has a failure and no
  // error text.
  EXPECT_EQ(sqrt.Status, 0);
  EXPECT_TRUE(sqrt.Failures.empty());
  EXPECT_EQ(sqrt.Error, "ERROR #5002: ObjectScript error: <UNDEFINED>zTestSqrt+2^Demo.Tests.Math.1 *x");
  const TestResult& mathClass = answer->Results[3];
  EXPECT_EQ(mathClass.Status, 0);
  // No duration was scripted for the class, and the answer gives the sum of its methods: 0.5 +
  // 1.25 + 2.
  EXPECT_DOUBLE_EQ(mathClass.Duration, 3.75);
  // Errored methods are listed beside failed ones, so Div and Sqrt make two entries in the order
  // they ran.
  ASSERT_EQ(mathClass.Failures.size(), 2u);
  EXPECT_EQ(mathClass.Failures[1].Message, "Sqrt");
  EXPECT_EQ(answer->Results[5].Status, 2);  // skipped
  EXPECT_EQ(answer->Results[6].Status, 1);  // a class with a skipped method still passed
}

TEST(UnitTestWork, CancellingStopsTheRunAndBusyPollsAreToldApart) {
  FakeIris server;
  addClasses(server);
  // So many polls keep the run unfinished, so the cancelling below meets a run that is still
  // going.
  server.SetUnitTestPolls(1000);
  auto client = NewClient(server.url(), "", "");
  auto started = StartUnitTestWork(*client, "USER", {"Demo.Tests.Math"});
  ASSERT_TRUE(started);
  // Only the next poll is answered as busy, and the one after it is a normal answer again.
  server.AnswerWorkPollsBusy(1);
  auto busy = PollUnitTestWork(*client, "USER", started->ID);
  // A busy answer is a decoded value with a flag, not an error. The run goes on under the same ID,
  // so the caller can simply poll again.
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_TRUE(busy->Busy);
  EXPECT_FALSE(busy->Done);
  auto first = PollUnitTestWork(*client, "USER", started->ID);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Results.size(), 1u);
  EXPECT_FALSE(first->Done);

  ASSERT_TRUE(CancelWork(*client, "USER", started->ID));
  EXPECT_EQ(server.Requests().back().method + " " + server.Requests().back().target,
            "DELETE /api/atelier/v1/USER/work/" + started->ID);
  // Cancelling removes the run from the server, so the poll that follows fails just as one after a
  // final answer does.
  EXPECT_EQ(server.WorksInProgress(), 0u);
  EXPECT_FALSE(PollUnitTestWork(*client, "USER", started->ID));
}

TEST(UnitTestWork, AnOldServerAnswers404AndABadBody400) {
  FakeIris old(FakeIrisOptions{.api = 7});
  auto oldClient = NewClient(old.url(), "", "");
  auto info = oldClient->ServerInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Result.Content.API, 7);
  // The refusal comes back as a value with QueueMissing set, so a caller can tell a server without
  // this feature from a request that went wrong.
  auto refused = StartUnitTestWork(*oldClient, "USER", {"Demo.Tests.Math"});
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_TRUE(refused->QueueMissing);
  // The same server still compiles through its queue.
  auto compile = StartCompileWork(*oldClient, "USER", {}, "ck");
  ASSERT_TRUE(compile);
  EXPECT_FALSE(compile->QueueMissing);

  FakeIris server;
  auto client = NewClient(server.url(), "", "");
  // Three ways to get the body wrong: no list of tests, a class given as a bare text, and a method
  // that is not a text. They go through StartWork because EncodeUnitTestWork cannot write such
  // bodies.
  for (const char* body : {R"({"request":"unittest"})", R"({"request":"unittest","tests":["Demo.Tests.Math"]})",
                           R"({"request":"unittest","tests":[{"class":"A","methods":[1]}]})"}) {
    auto bad = StartWork(*client, "USER", body, "unit-test");
    ASSERT_FALSE(bad) << body;
    // Unlike the missing queue above, a refused body is an error, and its message carries the HTTP
    // status.
    EXPECT_TRUE(bad.error().message().starts_with("Atelier API error (HTTP 400): ")) << bad.error().message();
  }
  // Only the methods named run, named without their Test prefix.
  server.AddTestClass({"A", {{"One"}, {"Two"}}});
  auto some = StartWork(*client, "USER", R"({"request":"unittest","tests":[{"class":"A","methods":["Two"]}]})",
                        "unit-test");
  ASSERT_TRUE(some);
  // The server notes a request limited to methods as class and method joined by a colon.
  EXPECT_EQ(server.LastUnitTestRequest(), std::vector<std::string>{"A:Two"});
  auto answer = PollUnitTestWork(*client, "USER", some->ID);
  ASSERT_TRUE(answer);
  // One method was chosen out of two, and the class still reports after it, which makes two
  // results and puts the method first.
  ASSERT_EQ(answer->Results.size(), 2u);
  EXPECT_EQ(answer->Results[0].Method, "Two");
}

}  // namespace
}  // namespace docferry::atelier
