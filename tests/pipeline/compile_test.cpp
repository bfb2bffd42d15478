// Compiling through the work queue as a run does it: console lines printed as the polls bring
// them, the verdict of the final answer, the fallback to action/compile, and the two ways a
// compile is cut short (the time limit and Ctrl-C), each of which cancels the work.
#include "pipeline/compile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "fakes/fake_iris.h"
#include "util/cancel.h"

namespace docferry::pipeline {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Standard output that remembers when each piece of text was written to it.
class TimedOutput : public std::streambuf {
 public:
  struct Piece {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Piece> pieces() const {
    std::lock_guard lock(mutex_);
    return pieces_;
  }
  std::string text() const {
    std::string all;
    for (const Piece& piece : pieces()) all += piece.text;
    return all;
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::lock_guard lock(mutex_);
    pieces_.push_back({Clock::now(), std::string(data, static_cast<size_t>(size))});
    return size;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return 0;
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Piece> pieces_;
};

struct CompileFixture {
  TimedOutput outBuffer;
  std::ostream out{&outBuffer};
  std::ostringstream err;
  CompileState state;

  PipelineConfig config(const FakeIris& server, std::chrono::milliseconds timeout = 0ms) {
    PipelineConfig c;
    c.AtelierClient = atelier::NewClient(server.url(), "", "");
    c.Namespace = "USER";
    c.CompileTimeout = timeout;
    return c;
  }
  CompileOutcome compile(const FakeIris& server, std::vector<std::string> names, std::chrono::milliseconds timeout = 0ms) {
    ui::Printer printer(out, err);
    return CompileAndReport(config(server, timeout), names, "ck", state, printer, PollTiming{.FirstPollDelay = 20ms});
  }
};

std::vector<std::string> storeRoutines(FakeIris& server, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back("R" + std::to_string(i) + ".mac");
    server.StoreDocument("USER", names.back(), {" quit"}, false);
  }
  return names;
}

size_t countMethod(const FakeIris& server, const std::string& method, const std::string& pathPart) {
  size_t n = 0;
  for (const fakes::RecordedRequest& r : server.Requests()) n += r.method == method && r.target.find(pathPart) != std::string::npos;
  return n;
}

TEST(Compile, PrintsEachConsoleLineAsThePollThatBroughtItArrives) {
  FakeIris server(FakeIrisOptions{.compileDuration = 800ms});
  std::vector<std::string> names = storeRoutines(server, 6);
  CompileFixture f;
  CompileOutcome outcome = f.compile(server, names);
  ASSERT_FALSE(outcome.Failure) << outcome.Failure->message();
  EXPECT_FALSE(outcome.Cancelled);

  std::string expected = "\n⚙️  Compiling 6 document(s) with flags 'ck'...\n📋 --- IRIS Compilation Output ---\n"
                         "   Compilation started on 12/16/2026 10:11:12 with qualifiers 'ck'\n";
  for (const std::string& name : names) expected += "   Compiling routine " + name + "\n";
  expected += "   Compilation finished successfully in 0.012s.\n-----------------------------------\n"
              "🎉 Compilation completed successfully!\n";
  EXPECT_EQ(f.outBuffer.text(), expected);
  EXPECT_EQ(outcome.Console.size(), 10u);

  // Every line reached standard output soon after the poll that handed it out, not at the end.
  std::vector<TimedOutput::Piece> pieces = f.outBuffer.pieces();
  size_t nonEmptyHandouts = 0;
  for (const fakes::ConsoleHandout& handout : server.ConsoleHandouts()) {
    nonEmptyHandouts += !handout.lines.empty();
    for (const std::string& line : handout.lines) {
      if (line.empty()) continue;
      auto printed = std::find_if(pieces.begin(), pieces.end(), [&](const TimedOutput::Piece& p) {
        return p.text.find(line) != std::string::npos;
      });
      ASSERT_NE(printed, pieces.end()) << line;
      EXPECT_LT(printed->at - handout.at, 500ms) << line;
    }
  }
  EXPECT_GE(nonEmptyHandouts, 4u);
}

TEST(Compile, TheFinalAnswersStatusDecidesAndABusyWorkIsAskedAgain) {
  FakeIris server;
  server.StoreDocument("USER", "Bad.mac", {" COMPILE_ERROR"});
  server.AnswerWorkPollsBusy(2);
  CompileFixture f;
  CompileOutcome outcome = f.compile(server, {"Bad.mac"});
  ASSERT_TRUE(outcome.Failure);
  EXPECT_EQ(outcome.Failure->message(), "compilation reported errors: ERROR #5475: Error compiling routine: Bad.mac.");
  EXPECT_TRUE(f.outBuffer.text().ends_with("   Detected 1 errors during compilation.\n"
                                           "-----------------------------------\n"
                                           "❌ Compilation reported errors: ERROR #5475: Error compiling routine: Bad.mac.\n"))
      << f.outBuffer.text();
  EXPECT_EQ(countMethod(server, "GET", "/work/"), 3u);
}

TEST(Compile, APollThatFailsAfterTheFirstLinesClosesTheBlock) {
  FakeIris server(FakeIrisOptions{.compileDuration = 5s});
  std::vector<std::string> names = storeRoutines(server, 2);
  std::jthread breaker([&] {
    while (server.ConsoleHandouts().empty()) std::this_thread::sleep_for(5ms);
    server.SetCompileReply(fakes::Reply{.status = 503, .body = "busy"});
  });
  CompileFixture f;
  CompileOutcome outcome = f.compile(server, names);
  ASSERT_TRUE(outcome.Failure);
  EXPECT_EQ(outcome.Failure->message(), "Atelier API error (HTTP 503): busy");
  EXPECT_TRUE(f.outBuffer.text().ends_with("-----------------------------------\n"
                                           "❌ Compilation request failed: Atelier API error (HTTP 503): busy\n"))
      << f.outBuffer.text();
}

TEST(Compile, AServerWithoutTheQueueIsCompiledInOneRequestForTheRestOfTheRun) {
  FakeIris queue, noQueue(FakeIrisOptions{.workQueue = false});
  for (FakeIris* server : {&queue, &noQueue}) server->StoreDocument("USER", "A.mac", {" quit"});
  CompileFixture withQueue, without;
  ASSERT_FALSE(withQueue.compile(queue, {"A.mac"}).Failure);
  ASSERT_FALSE(without.compile(noQueue, {"A.mac"}).Failure);
  EXPECT_EQ(without.outBuffer.text(), withQueue.outBuffer.text());
  EXPECT_TRUE(without.state.WorkQueueMissing);
  EXPECT_FALSE(withQueue.state.WorkQueueMissing);
  EXPECT_EQ(countMethod(noQueue, "POST", "/work"), 1u);
  EXPECT_EQ(countMethod(noQueue, "POST", "/action/compile?flags=ck"), 1u);

  ASSERT_FALSE(without.compile(noQueue, {"A.mac"}).Failure);
  EXPECT_EQ(countMethod(noQueue, "POST", "/work"), 1u);  // not asked again
  EXPECT_EQ(countMethod(noQueue, "POST", "/action/compile?flags=ck"), 2u);
}

TEST(Compile, TheTimeLimitCancelsTheWorkOnTheServer) {
  FakeIris server(FakeIrisOptions{.compileDuration = 30s});
  std::vector<std::string> names = storeRoutines(server, 3);
  CompileFixture f;
  auto started = Clock::now();
  CompileOutcome outcome = f.compile(server, names, 300ms);
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_TRUE(outcome.Failure);
  EXPECT_FALSE(outcome.Cancelled);
  EXPECT_EQ(outcome.Failure->message(), "compilation did not finish within -compile-timeout 300ms and was cancelled; "
                                        "raise -compile-timeout, or set it to 0 for no limit");
  EXPECT_TRUE(f.outBuffer.text().ends_with("-----------------------------------\n❌ Compilation cancelled after 300ms; "
                                           "documents compiled so far stay compiled.\n"))
      << f.outBuffer.text();
  EXPECT_EQ(countMethod(server, "DELETE", "/work/1001"), 1u);
  EXPECT_EQ(server.WorksInProgress(), 0u);
}

TEST(Compile, CtrlCCancelsTheWorkOnTheServer) {
  FakeIris server(FakeIrisOptions{.compileDuration = 30s});
  std::vector<std::string> names = storeRoutines(server, 3);
  ScopedCancel cancel;
  std::jthread user([&] {
    while (server.ConsoleHandouts().empty()) std::this_thread::sleep_for(5ms);
    cancel.Request(SIGINT);
  });
  CompileFixture f;
  CompileOutcome outcome = f.compile(server, names);
  EXPECT_TRUE(outcome.Cancelled);
  EXPECT_FALSE(outcome.Failure);
  EXPECT_EQ(f.err.str(), "\n✋ Cancelled by Ctrl-C: the compile was stopped on the server; documents compiled so far "
                         "stay compiled.\n");
  EXPECT_TRUE(f.outBuffer.text().ends_with("-----------------------------------\n")) << f.outBuffer.text();
  EXPECT_EQ(countMethod(server, "DELETE", "/work/1001"), 1u);
  EXPECT_EQ(server.WorksInProgress(), 0u);
}

TEST(NextPollDelay, StartsSoonAndBacksOffTowardsTheServersRetryAfter) {
  PollTiming timing;
  std::optional<std::chrono::seconds> threeSeconds = std::chrono::seconds(3);
  std::chrono::milliseconds delay(0);
  std::vector<int64_t> delays;
  for (int i = 0; i < 12; ++i) delays.push_back((delay = NextPollDelay(delay, threeSeconds, timing)).count());
  EXPECT_EQ(delays, (std::vector<int64_t>{100, 150, 225, 337, 505, 757, 1135, 1702, 2553, 3000, 3000, 3000}));
  EXPECT_EQ(NextPollDelay(8000ms, std::chrono::seconds(3600), timing), 10000ms);  // never past the ceiling
  EXPECT_EQ(NextPollDelay(500ms, std::chrono::seconds(0), timing), 100ms);        // never a busy loop
}

}  // namespace
}  // namespace docferry::pipeline
