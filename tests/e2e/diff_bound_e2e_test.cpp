// -diff of documents too different to diff: one line that says so, with the line counts,
// in seconds rather than the minutes a full edit script of every changed line would take.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;

TEST(DiffBoundEndToEnd, ADocumentWithEveryLineChangedIsOneLineWithItsCounts) {
  struct Case {
    size_t lines;
    std::string limit;  // the most edits shown for a diff of that size
  };
  for (const Case& c : {Case{3000, "5000"}, Case{300000, "200"}}) {
    FakeIris server;
    TempDir dir;
    std::vector<std::string> serverLines = {"ROUTINE Long"};
    std::string local = "ROUTINE Long\n";
    for (size_t i = 0; i < c.lines; ++i) {
      serverLines.push_back(" set x(" + std::to_string(i) + ") = " + std::to_string(i));
      local += " set x(" + std::to_string(i) + ") =  " + std::to_string(i) + "\n";
    }
    server.StoreDocument("USER", "Long.mac", serverLines);
    dir.WriteFile("Long.mac", local);
    dir.WriteFile("Short.mac", "ROUTINE Short\n quit 1\n");
    server.StoreDocument("USER", "Short.mac", {"ROUTINE Short", " quit"});

    // The same plan without -diff reads and compares the same texts; -diff reads them once more
    // and, bounded, adds little else (unbounded, minutes for the long document).
    auto timed = [&](std::vector<std::string> args, ProcessResult& result) {
      const auto started = std::chrono::steady_clock::now();
      result = RunProcess(args);
      return std::chrono::steady_clock::now() - started;
    };
    const std::vector<std::string> plan = {DocferryBinary(), "-dir", dir.path(), "-endpoint", server.url(),
                                           "-pass", "pw", "-plan"};
    std::vector<std::string> withDiff = plan;
    withDiff.push_back("-diff");
    ProcessResult planOnly, run;
    const auto planTook = timed(plan, planOnly);
    const auto took = timed(withDiff, run);
    EXPECT_EQ(planOnly.status, 0) << planOnly.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string count = std::to_string(c.lines + 1);
    const std::string expected = "--- server/Long.mac\n+++ local/Long.mac\n@@ more than " + c.limit +
                                 " lines differ (" + count + " lines on the server, " + count +
                                 " local): too large to show @@\n"
                                 "--- server/Short.mac\n+++ local/Short.mac\n@@ -1,2 +1,2 @@\n ROUTINE Short\n- quit\n"
                                 "+ quit 1\n";
    EXPECT_NE(run.out.find(expected), std::string::npos) << run.out.substr(0, 2000);
    EXPECT_LT(took, 2 * planTook + std::chrono::seconds(5)) << c.lines;
  }
}

}  // namespace
}  // namespace docferry::testing
