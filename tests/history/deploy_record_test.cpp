#include "history/deploy_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "scanner/file_item.h"
#include "test_support.h"

namespace docferry::history {
namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

const std::string kEndpoint = "http://iris.example:52773/api/atelier";
const std::vector<std::string> kServerCopy = {"Class Demo.App Extends %Persistent", "{", "", "Property A;", "", "}",
                                              ""};

DeployRecord deployedApp() {
  DeployRecord record;
  // Written with CRLF line ends and an empty line at the end, which the server keeps as neither.
  scanner::FileItem file = scanner::MakeFileItem(
      "src/App.cls", "Class Demo.App Extends %Persistent\r\n{\r\n\r\nProperty A;\r\n\r\n}\r\n\r\n");
  record.Remember(kEndpoint, "USER", "Demo.App.cls", UploadedTextId(file));
  return record;
}

// The uploaded text is known again on the server it went to, in the namespace it went to, also
// once a compile added its Storage member; and after a round trip through the file.
TEST(DeployRecord, KnowsTheTextUploadedToEachServerAndNamespace) {
  std::vector<std::string> compiled = kServerCopy;
  compiled.insert(compiled.end() - 2, {"", "Storage Default", "{", "<Type>%Storage.Persistent</Type>", "}"});
  std::vector<std::string> edited = kServerCopy;
  edited[3] = "Property B;";
  testing::TempDir dir;
  const std::string path = dir.path() + "/git/docferry/deployed.json";
  ASSERT_EQ(mkdir((dir.path() + "/git").c_str(), 0700), 0);
  const DeployRecord deployed = deployedApp();
  ASSERT_TRUE(deployed.Write(path));  // its folder made on the way
  std::string problem;
  const DeployRecord reread = DeployRecord::Read(path, problem);
  EXPECT_EQ(problem, "");
  for (const DeployRecord* record : {&deployed, &reread}) {
    EXPECT_TRUE(record->Deployed(kEndpoint, "USER", "Demo.App.cls", kServerCopy));
    EXPECT_TRUE(record->Deployed(kEndpoint, "USER", "Demo.App.cls", compiled));
    EXPECT_FALSE(record->Deployed(kEndpoint, "USER", "Demo.App.cls", edited));
    EXPECT_FALSE(record->Deployed(kEndpoint, "OTHER", "Demo.App.cls", kServerCopy));
    EXPECT_FALSE(record->Deployed("http://other:52773/api/atelier", "USER", "Demo.App.cls", kServerCopy));
    EXPECT_FALSE(record->Deployed(kEndpoint, "USER", "Demo.Other.cls", kServerCopy));
  }
}

// The record is read and written without a JSON library's document tree: names that need escapes
// come back as they went, and a record laid out by another writer (spaces, unknown keys, \u and
// surrogate-pair escapes) reads the same.
TEST(DeployRecord, NamesThatNeedEscapesSurviveTheFile) {
  const scanner::FileItem file = scanner::MakeFileItem("x.mac", "ROUTINE x\n");
  const std::vector<std::string> copy = {"ROUTINE x"};
  const std::vector<std::string> names = {"Quote\"d.mac", "Back\\slash.mac", "Tab\tand\nline.mac", "Caf\xC3\xA9.mac",
                                          "Bell\x07.mac", "\xF0\x9F\x98\x80.mac"};
  testing::TempDir dir;
  const std::string path = dir.path() + "/deployed.json";
  DeployRecord written;
  for (const std::string& name : names) written.Remember(kEndpoint, "USER", name, UploadedTextId(file));
  written.Remember(kEndpoint, "USER", "Broken\xFF.mac", UploadedTextId(file));
  ASSERT_TRUE(written.Write(path));
  std::string problem;
  DeployRecord reread = DeployRecord::Read(path, problem);
  EXPECT_EQ(problem, "");
  for (const std::string& name : names) EXPECT_TRUE(reread.Deployed(kEndpoint, "USER", name, copy)) << name;
  EXPECT_TRUE(reread.Deployed(kEndpoint, "USER", "Broken\xEF\xBF\xBD.mac", copy));  // as U+FFFD

  const std::string id = UploadedTextId(file);
  writeFile(path, " {\n  \"targets\" : [ {\"note\": [1, {\"a\": null}, true, -2.5e3],\n"
                  "   \"documents\": {\"Caf\\u00e9.mac\": \"" + id + "\", \"\\ud83d\\ude00.mac\": \"" + id +
                      "\", \"a\\/b.mac\": \"" + id + "\"},\n"
                  "   \"namespace\": \"USER\", \"endpoint\": \"" + kEndpoint + "\"} ],\n  \"version\" : 1 }\n");
  reread = DeployRecord::Read(path, problem);
  EXPECT_EQ(problem, "");
  for (const std::string name : {"Caf\xC3\xA9.mac", "\xF0\x9F\x98\x80.mac", "a/b.mac"})
    EXPECT_TRUE(reread.Deployed(kEndpoint, "USER", name, copy)) << name;
}

// A deploy reads the record for its own target only: the others' documents go back to the file
// untouched, and a full read afterwards knows every target.
TEST(DeployRecord, ADeployCarriesTheOtherTargetsThroughUntouched) {
  const scanner::FileItem file = scanner::MakeFileItem("x.mac", "ROUTINE x\n");
  const std::vector<std::string> copy = {"ROUTINE x"};
  testing::TempDir dir;
  const std::string path = dir.path() + "/deployed.json";
  DeployRecord both;
  both.Remember("other", "USER", "Other\"One.mac", UploadedTextId(file));
  both.Remember(kEndpoint, "USER", "Mine.mac", UploadedTextId(file));
  ASSERT_TRUE(both.Write(path));

  std::string problem;
  DeployRecord mine = DeployRecord::ReadFor(path, kEndpoint, "USER", problem);
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(mine.Deployed(kEndpoint, "USER", "Mine.mac", copy));
  EXPECT_FALSE(mine.Deployed("other", "USER", "Other\"One.mac", copy));  // not taken apart
  mine.Remember(kEndpoint, "USER", "Added.mac", UploadedTextId(file));
  ASSERT_TRUE(mine.Write(path));
  const DeployRecord all = DeployRecord::Read(path, problem);
  EXPECT_EQ(problem, "");
  for (const auto& [endpoint, name] : std::vector<std::pair<std::string, std::string>>{
           {kEndpoint, "Mine.mac"}, {kEndpoint, "Added.mac"}, {"other", "Other\"One.mac"}})
    EXPECT_TRUE(all.Deployed(endpoint, "USER", name, copy)) << name;

  // A bad id in another target still makes the file no record.
  writeFile(path, "{\"version\":1,\"targets\":[{\"endpoint\":\"other\",\"namespace\":\"USER\",\"documents\":"
                  "{\"A.mac\":\"xyz\"}}]}");
  (void)DeployRecord::ReadFor(path, kEndpoint, "USER", problem);
  EXPECT_EQ(problem, "does not hold a record of deploys that this version of docferry reads");
}

TEST(DeployRecord, AFileThatIsNoRecordRemembersNothingAndSaysWhy) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // puts something at the record's path
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, "does not exist"},
      {"cut off", [](const std::string& path) { writeFile(path, "{\"version\":1,\"targets\":["); },
       "is not valid JSON"},
      {"another version",
       [](const std::string& path) { writeFile(path, "{\"version\":2,\"targets\":[]}"); },
       "does not hold a record of deploys that this version of docferry reads"},
      {"a version in words",  // once thrown out of the run as an exception
       [](const std::string& path) { writeFile(path, "{\"version\":\"1\",\"targets\":[]}"); },
       "does not hold a record of deploys that this version of docferry reads"},
      {"a bad id",
       [](const std::string& path) {
         writeFile(path, "{\"version\":1,\"targets\":[{\"endpoint\":\"e\",\"namespace\":\"USER\","
                                       "\"documents\":{\"A.cls\":\"xyz\"}}]}");
       },
       "does not hold a record of deploys that this version of docferry reads"},
      {"a link", [](const std::string& path) { ASSERT_EQ(symlink("/etc/hostname", path.c_str()), 0); },
       "cannot be opened: Too many levels of symbolic links"},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
      {"too large",
       [](const std::string& path) { writeFile(path, std::string(kMaxDeployRecordBytes + 1, ' ')); },
       "is larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.path() + "/deployed.json";
    c.make(path);
    std::string problem;
    DeployRecord record = DeployRecord::Read(path, problem);
    EXPECT_EQ(problem, c.problem);
    EXPECT_FALSE(record.Deployed("e", "USER", "A.cls", {"x"}));
  }
}

// The servers deployed to longest ago go first, by count and by size.
TEST(DeployRecord, KeepsTheLatestServersWithinItsBounds) {
  const scanner::FileItem file = scanner::MakeFileItem("x.mac", "ROUTINE x\n");
  const std::vector<std::string> copy = {"ROUTINE x"};
  testing::TempDir dir;
  const std::string path = dir.path() + "/deployed.json";
  std::string problem;

  DeployRecord many;
  for (size_t i = 0; i < kMaxDeployTargets + 8; ++i)
    many.Remember(fmt::format("e{}", i), "USER", "x.mac", UploadedTextId(file));
  ASSERT_TRUE(many.Write(path));
  DeployRecord reread = DeployRecord::Read(path, problem);
  EXPECT_TRUE(reread.Deployed(fmt::format("e{}", kMaxDeployTargets + 7), "USER", "x.mac", copy));
  EXPECT_TRUE(reread.Deployed("e8", "USER", "x.mac", copy));
  EXPECT_FALSE(reread.Deployed("e7", "USER", "x.mac", copy));

  // Three servers of about 6 MiB of names each: the oldest goes.
  DeployRecord large;
  const std::string longName(100000, 'n');
  for (const std::string endpoint : {"old", "middle", "new"})
    for (int i = 0; i < 60; ++i)
      large.Remember(endpoint, "USER", fmt::format("{}{}.mac", longName, i), UploadedTextId(file));
  ASSERT_TRUE(large.Write(path));
  EXPECT_LE(testing::ReadWholeFile(path).size(), kMaxDeployRecordBytes);
  reread = DeployRecord::Read(path, problem);
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(reread.Deployed("new", "USER", longName + "0.mac", copy));
  EXPECT_TRUE(reread.Deployed("middle", "USER", longName + "0.mac", copy));
  EXPECT_FALSE(reread.Deployed("old", "USER", longName + "0.mac", copy));
}

}  // namespace
}  // namespace docferry::history
