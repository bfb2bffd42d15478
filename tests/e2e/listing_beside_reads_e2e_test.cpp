// The namespace's listing (docnames) needs nothing the reads of the server's copies give, so it
// travels beside them instead of after them: a plan with -prune, a -skip-unchanged deploy with
// -prune and a pull each have the listing and a read in flight at once, and say what they said.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::FakeIrisOptions;

// The most requests the server was answering at once when the listing or a read arrived.
int listingAndReadsTogether(const FakeIris& server) {
  int together = 0;
  for (const fakes::RecordedRequest& request : server.Requests()) {
    const bool listing = request.method == "GET" && request.path.find("/docnames/") != std::string::npos;
    const bool read = request.method == "POST" && request.path.ends_with("/docs");
    if (listing || read) together = std::max(together, request.inFlight);
  }
  return together;
}

TEST(ListingBesideReads, TheListingTravelsWithTheFirstRead) {
  const struct {
    std::vector<std::string> args;
    std::string lastLine;
  } cases[] = {
      {{"-plan", "-prune", "*.mac"}, "🧾 Plan: 0 new, 0 changed, 1 unchanged, 1 to delete\n"},
      {{"-skip-unchanged", "-prune", "*.mac"},
       "   🗑️  Deleted [Old.mac]\n\n✅ Nothing to compile: no document changed, and the server has compiled every one.\n"},
      {{"-pull", "*.mac"}, "📊 1 written (1 new), 1 unchanged, 0 left alone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Each request takes this long: a listing sent after the read could never meet it.
    FakeIris server{FakeIrisOptions{.latency = std::chrono::milliseconds(300)}};
    server.StoreDocument("USER", "Tool.mac", {"ROUTINE Tool", "  quit"});
    server.StoreDocument("USER", "Old.mac", {"ROUTINE Old"});
    TempDir dir;
    dir.WriteFile("rtn/Tool.mac", "ROUTINE Tool\n  quit\n");
    std::vector<std::string> args = {DocferryBinary(), "-dir", dir.path(), "-endpoint", server.url(), "-pass", "pw",
                                     "-concurrency", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult run = RunProcess(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(c.lastLine)) << run.out;
    EXPECT_EQ(listingAndReadsTogether(server), 2);
  }
}

}  // namespace
}  // namespace docferry::testing
