// The -report file through the built program: read back with a JSON parser after a successful
// run, a partial failure, a failed compile, a cancelled run and a run without a source; never
// a secret in it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::testing {
namespace {

using fakes::FakeIris;
using fakes::Reply;
using nlohmann::json;

// One value plays three parts: the password the fake server is set up with, the -pass argument,
// and the text that report() searches for. Changing it here keeps all three in step.
constexpr const char* kPassword = "s3cret-pass";

// Member order matters: sources and reportPath are initialised from dir, so dir has to be declared
// first. The report gets the folder out to itself, which lets report() detect leftovers by
// counting entries.
struct ReportFixture {
  TempDir dir;
  std::string sources = dir.MakeDir("src");
  std::string reportPath = dir.path() + "/out/report.json";
  ReportFixture() { dir.MakeDir("out"); }

  // Runs against `iris` with the password inside the endpoint URL as well, so masking shows.
  ProcessResult run(const FakeIris& iris, std::vector<std::string> extra = {}, ProcessOptions options = {}) const {
    std::string endpoint = iris.url();
    endpoint.insert(endpoint.find("//") + 2, std::string("dev:") + kPassword + "@");
    std::vector<std::string> args = {DocferryBinary(), "-dir", sources,   "-endpoint", endpoint,
                                     "-user",          "dev",  "-pass", kPassword,   "-report", reportPath};
    // A test's own arguments come last, after the common ones.
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(args, options);
  }

  // The report parsed; also checks that no secret and no temporary file is left behind.
  json report() const {
    // A report that was never written reads as empty text, which json::parse rejects with an
    // exception, so the calling test fails instead of continuing with an empty object.
    std::ifstream in(reportPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(kPassword), std::string::npos) << "the password leaked into the report";
    EXPECT_EQ(text.str().find("glpat-"), std::string::npos) << "the token leaked into the report";
    // Exactly one entry is expected even after a second run in the same fixture, because the later
    // report replaces the earlier one under the same name.
    size_t entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.path() + "/out")) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left next to the report";
    return json::parse(text.str());
  }
};

// Flattens each entry to "document=outcome", such as "Good.mac=uploaded", so a single vector
// comparison covers names, outcomes and order. A missing key throws from at().
std::vector<std::string> outcomesOf(const json& report) {
  std::vector<std::string> outcomes;
  for (const json& document : report.at("documents"))
    outcomes.push_back(document.at("document").get<std::string>() + "=" + document.at("outcome").get<std::string>());
  return outcomes;
}

TEST(ReportEndToEnd, SuccessfulRunRecordsEveryDocumentTheCompileAndTheCounts) {
  FakeIris iris(fakes::FakeIrisOptions{.user = "dev", .password = kPassword});
  ReportFixture f;
  f.dir.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  f.dir.WriteFile("src/util.mac", "ROUTINE util\n");
  // The token reaches the program only through its environment; report() then looks for its
  // "glpat-" prefix in the file.
  ProcessResult result = f.run(iris, {}, ProcessOptions{.envChanges = {{"GITLAB_TOKEN", "glpat-unused"}}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");  // nothing new on standard error off a terminal

  json report = f.report();
  EXPECT_EQ(report.at("version"), "1.0.0");
  // FullMatch has to consume the whole string, so a timestamp without exactly three fraction
  // digits or without the closing Z fails.
  EXPECT_TRUE(RE2::FullMatch(report.at("started").get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))
      << report.at("started");
  EXPECT_GE(report.at("duration_ms").get<int64_t>(), 0);
  EXPECT_EQ(report.at("mode"), "folder");
  EXPECT_EQ(report.at("source"), f.sources);
  // The user name stays readable and the password becomes five x characters, whatever its length:
  // s3cret-pass has eleven.
  std::string maskedEndpoint = iris.url();
  maskedEndpoint.insert(maskedEndpoint.find("//") + 2, "dev:xxxxx@");
  EXPECT_EQ(report.at("endpoint"), maskedEndpoint);
  EXPECT_EQ(report.at("namespace"), "USER");

  ASSERT_EQ(report.at("documents").size(), 2u);
  const json& first = report.at("documents").at(0);  // listing order, whatever the completion order
  // The file is relative to the -dir folder and keeps its slash, while the document name below has
  // a dot in its place.
  EXPECT_EQ(first.at("file"), "Demo/App.cls");
  EXPECT_EQ(first.at("document"), "Demo.App.cls");
  EXPECT_EQ(first.at("outcome"), "uploaded");
  EXPECT_TRUE(first.at("error").is_null());
  EXPECT_TRUE(first.at("ms").is_number_integer());
  EXPECT_EQ(report.at("documents").at(1).at("file"), "util.mac");

  const json& compile = report.at("compile");
  EXPECT_EQ(compile.at("flags"), "ck");
  EXPECT_EQ(compile.at("ok"), true);
  EXPECT_EQ(compile.at("errors"), json::array());
  // dump() turns the console value into text whatever its JSON shape, so the search doesn't depend
  // on how the lines are stored.
  EXPECT_NE(compile.at("console").dump().find("Compilation finished successfully"), std::string::npos);
  // Comparing the whole object also fails on an added or missing counter, not just on a wrong
  // number.
  EXPECT_EQ(report.at("counts"), (json{{"uploaded", 2}, {"unchanged", 0}, {"failed", 0}, {"skipped", 0}, {"deleted", 0}}));
  EXPECT_EQ(report.at("exit_status"), 0);
}

TEST(ReportEndToEnd, PartialFailureAndFailedCompile) {
  ReportFixture f;
  f.dir.WriteFile("src/Good.mac", "ROUTINE Good\n");
  // This class uploads normally and fails only in the compile, so it counts as uploaded below.
  f.dir.WriteFile("src/Bad.cls", "Class Demo.Bad\n{\n COMPILE_ERROR\n}\n");
  f.dir.WriteFile("src/Locked.mac", "ROUTINE Locked\n");
  FakeIris iris(fakes::FakeIrisOptions{.user = "dev", .password = kPassword});
  iris.SetUploadReply("Locked.mac", Reply{.status = 423, .body = "locked"});
  ProcessResult result = f.run(iris);
  EXPECT_EQ(result.status, 1);  // the compile failed: that outranks the failed upload

  json report = f.report();
  std::vector<std::string> outcomes = outcomesOf(report);
  // Good.mac was written first but is listed second; the lookup of documents.at(2) below relies on
  // this order.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"Demo.Bad.cls=uploaded", "Good.mac=uploaded", "Locked.mac=failed"}));
  EXPECT_EQ(report.at("documents").at(2).at("error"), "Atelier API error (HTTP 423): locked");
  EXPECT_EQ(report.at("counts"), (json{{"uploaded", 2}, {"unchanged", 0}, {"failed", 1}, {"skipped", 0}, {"deleted", 0}}));

  const json& compile = report.at("compile");
  EXPECT_EQ(compile.at("ok"), false);
  ASSERT_EQ(compile.at("errors").size(), 1u);
  // As the server listed it: an object with the error text.
  EXPECT_NE(compile.at("errors").at(0).at("error").get<std::string>().find("Demo.Bad"), std::string::npos);
  EXPECT_NE(compile.at("console").dump().find("Detected 1 errors during compilation."), std::string::npos);
  EXPECT_TRUE(report.at("error").get<std::string>().starts_with("compilation reported errors: "));
  EXPECT_EQ(report.at("exit_status"), 1);

  // Only the upload failing: exit status 2, the compile fine.
  FakeIris second(fakes::FakeIrisOptions{.user = "dev", .password = kPassword});
  // The new server needs its own 423 reply. With Bad.cls removed, the locked upload is the only
  // failure left.
  second.SetUploadReply("Locked.mac", Reply{.status = 423, .body = "locked"});
  std::filesystem::remove(f.dir.path() + "/src/Bad.cls");
  EXPECT_EQ(f.run(second).status, 2);
  json partial = f.report();
  EXPECT_EQ(partial.at("counts").at("failed"), 1);
  EXPECT_EQ(partial.at("compile").at("ok"), true);
  EXPECT_EQ(partial.at("exit_status"), 2);
  // A failed upload is recorded on its document; the run's own error stays null, unlike after the
  // failed compile above.
  EXPECT_TRUE(partial.at("error").is_null());
}

TEST(ReportEndToEnd, CancelledRunStillWritesItsReport) {
  ReportFixture f;
  for (int i = 0; i < 8; ++i) f.dir.WriteFile("src/R" + std::to_string(i) + ".mac", "x\n");
  FakeIris iris(fakes::FakeIrisOptions{.user = "dev", .password = kPassword, .latency = std::chrono::milliseconds(150)});
  // Polls for at most 400 × 10 ms, about 4 seconds, then sends the signal even if the second
  // request never came, so the test can't hang here.
  auto interruptAfterFirstUpload = [&iris](int pid) {
    // Server information, then the first upload: the run is under way.
    for (int i = 0; i < 400 && iris.RequestCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGINT);
  };
  // One upload at a time, each delayed by 150 ms, leaves most of the eight documents waiting when
  // the signal arrives.
  ProcessResult result = f.run(iris, {"-concurrency", "1"}, ProcessOptions{.whileRunning = interruptAfterFirstUpload});
  // 130 is the shell convention for an interrupted process: 128 plus SIGINT's number, 2.
  EXPECT_EQ(result.status, 130) << result.err;
  // A complete run needs one information request and eight uploads, so fewer than nine shows that
  // uploading stopped early.
  EXPECT_LT(iris.RequestCount(), 1u + 8u);

  json report = f.report();
  EXPECT_EQ(report.at("exit_status"), 130);
  EXPECT_EQ(report.at("cancelled"), true);
  const json& counts = report.at("counts");
  EXPECT_GE(counts.at("uploaded").get<int>(), 1);
  EXPECT_GE(counts.at("skipped").get<int>(), 1);
  // Uploaded and skipped must add up to all eight: an interrupted document may not be counted as
  // failed or dropped from the report.
  EXPECT_EQ(counts.at("uploaded").get<int>() + counts.at("skipped").get<int>(), 8);
  EXPECT_EQ(report.at("documents").size(), 8u);
  // Null differs from false here: false would mean that a compile ran and reported errors.
  EXPECT_EQ(report.at("compile").at("ok"), nullptr);  // never requested
}

TEST(ReportEndToEnd, RunWithoutASourceOrWithAnUnwritablePath) {
  ReportFixture f;
  // The password is passed even without a source, so the leak check in report() has something to
  // find.
  ProcessResult noSource = RunProcess({DocferryBinary(), "-report", f.reportPath, "-pass", kPassword});
  EXPECT_EQ(noSource.status, 1);
  json report = f.report();
  // Without a source the keys are still present: mode is null and documents is an empty array, so
  // a reader needs no special case for absent keys.
  EXPECT_TRUE(report.at("mode").is_null());
  EXPECT_EQ(report.at("documents"), json::array());
  EXPECT_EQ(report.at("exit_status"), 1);

  // The fixture creates out but not missing, and the source folder exists, so the report path is
  // the only thing that can stop this dry run.
  std::string nowhere = f.dir.path() + "/missing/report.json";
  ProcessResult unwritable = RunProcess({DocferryBinary(), "-dir", f.sources, "-dry-run", "-report", nowhere});
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_EQ(unwritable.out, "");  // refused before the run
  // The whole of standard error is compared, final newline included, so any extra line of output
  // fails the test.
  EXPECT_EQ(unwritable.err, "❌ Error: cannot write the report to " + nowhere + ": folder " + f.dir.path() +
                                "/missing: No such file or directory\n");
}

}  // namespace
}  // namespace docferry::testing
