// The password hidden from what the program shows, never from what it works with: a password
// that is also a word of a document or a part of a document name changes neither the
// comparison with the server's copies nor the names a prune deletes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/fake_iris.h"
#include "net/secret_mask.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;

ProcessResult runWithPassword(const FakeIris& server, const std::string& password, const std::string& dir,
                              std::vector<std::string> extra) {
  std::vector<std::string> args = {DocferryBinary(), "-dir",  dir,      "-endpoint",    server.url(),
                                   "-user",          "dev",   "-pass",  password,       "-concurrency",
                                   "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProcess(args);
}

size_t uploadsSince(const FakeIris& server, size_t from) {
  size_t uploads = 0;
  std::vector<fakes::RecordedRequest> requests = server.Requests();
  for (size_t i = from; i < requests.size(); ++i) uploads += requests[i].method == "PUT";
  return uploads;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(SecretsEndToEnd, APasswordInADocumentsTextLeavesItUnchanged) {
  FakeIris server(fakes::FakeIrisOptions{.user = "dev", .password = "demo"});
  TempDir dir;
  dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n\nParameter MODE = \"demo\";\n\n}\n");
  dir.WriteFile("src/Plain.mac", "ROUTINE Plain\n");
  ProcessResult first = runWithPassword(server, "demo", dir.path(), {"-skip-unchanged"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(uploadsSince(server, 0), 2u);

  struct Again {
    const char* option;
    std::string verdict;  // the line that tells nothing changed
  };
  for (const Again& again : {Again{"-skip-unchanged", "📊 0 uploaded, 2 unchanged, 0 failed\n"},
                             Again{"-plan", "🧾 Plan: 0 new, 0 changed, 2 unchanged, 0 to delete\n"}}) {
    const size_t before = server.Requests().size();
    ProcessResult second = runWithPassword(server, "demo", dir.path(), {again.option});
    EXPECT_EQ(second.status, 0) << again.option << second.err;
    EXPECT_EQ(uploadsSince(server, before), 0u) << again.option;
    EXPECT_NE(second.out.find(again.verdict), std::string::npos) << again.option << second.out;
  }

  // Shown text still hides the password: a diff of the document shows the mask in its place.
  dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n\nParameter MODE = \"demo2\";\n\n}\n");
  ProcessResult diff = runWithPassword(server, "demo", dir.path(), {"-plan", "-diff", "-report", dir.path() + "/r.json"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_NE(diff.out.find("-Parameter MODE = \"xxxxx\";\n+Parameter MODE = \"xxxxx2\";\n"), std::string::npos)
      << diff.out;
  EXPECT_EQ(diff.out.find("demo"), std::string::npos);
  EXPECT_EQ(fileText(dir.path() + "/r.json").find("demo"), std::string::npos);
}

TEST(SecretsEndToEnd, APasswordInADocumentNameDeletesTheRealName) {
  FakeIris server(fakes::FakeIrisOptions{.user = "dev", .password = "Main"});
  TempDir dir;
  dir.WriteFile("src/Demo/App/Keep.cls", "Class Demo.App.Keep\n{\n}\n");
  server.StoreDocument("USER", "Demo.App.Main.cls", {"Class Demo.App.Main", "{", "}"});
  ProcessResult run = runWithPassword(server, "Main", dir.path(), {"-prune", "Demo.App.*.cls"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(server.StoredDocument("USER", "Demo.App.Main.cls")) << run.out;
  bool deleteNamedIt = false;
  for (const fakes::RecordedRequest& request : server.Requests())
    deleteNamedIt |= request.method == "DELETE" && request.body == R"(["Demo.App.Main.cls"])";
  EXPECT_TRUE(deleteNamedIt);
  // What is shown is masked; what was sent is the name itself.
  EXPECT_NE(run.out.find("   🗑️  Deleted [Demo.App.xxxxx.cls]\n"), std::string::npos) << run.out;
}

// A server may echo the password in any form a request carries it, also in its version text: as
// it is, as the Basic credential, or as the base64 of the password alone. None of them shows, on
// the terminal or in the report.
TEST(SecretsEndToEnd, EveryEchoedFormOfThePasswordIsMasked) {
  const std::string password = "envsecret";
  for (const std::string& echoed : {password, net::Base64Encode("dev:" + password), net::Base64Encode(password)}) {
    SCOPED_TRACE(echoed);
    FakeIris server(fakes::FakeIrisOptions{.user = "dev", .password = password, .version = "IRIS 2024.1 b64pw=" + echoed});
    TempDir dir;
    dir.WriteFile("src/Plain.mac", "ROUTINE Plain\n");
    const std::string report = dir.path() + "/r.json";
    ProcessResult run = runWithPassword(server, password, dir.path() + "/src", {"-report", report});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("✅ Connected to InterSystems IRIS: IRIS 2024.1 b64pw=xxxxx (Namespace: USER)\n"),
              std::string::npos)
        << run.out;
    const std::string reported = fileText(report);
    EXPECT_EQ(nlohmann::json::parse(reported)["server_version"], "IRIS 2024.1 b64pw=xxxxx");
    for (const std::string& text : {run.out, run.err, reported}) EXPECT_EQ(text.find(echoed), std::string::npos);
  }
}

}  // namespace
}  // namespace docferry::testing
