// README.md against the program: its examples must render as written and show what the
// program really writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "test_support.h"

namespace docferry::testing {
namespace {

std::vector<std::string> readmeLines() {
  std::vector<std::string> lines;
  std::istringstream in(ReadWholeFile(std::string(DOCFERRY_SOURCE_DIR) + "/README.md"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the fenced block that opens with "```" + language.
std::vector<std::string> fencedBlock(const std::vector<std::string>& lines, const std::string& language) {
  std::vector<std::string> block;
  bool inside = false;
  for (const std::string& line : lines) {
    if (inside && line.starts_with("```")) return block;
    if (inside) block.push_back(line);
    if (line == "```" + language) inside = true;
  }
  return block;
}

// An unclosed fence turns the rest of the page into code: every section heading must be
// outside a code block, and the last block must be closed.
TEST(ReadmeEndToEnd, EveryCodeBlockClosesBeforeTheNextHeading) {
  std::vector<std::string> lines = readmeLines();
  ASSERT_GT(lines.size(), 100u);
  bool inside = false;
  size_t opened = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("```")) {
      inside = !inside;
      opened = i + 1;
    } else if (inside && lines[i].starts_with("#") && !lines[i].starts_with("#!")) {
      ADD_FAILURE() << "README.md line " << i + 1 << " (" << lines[i] << ") is inside the code block opened on line "
                    << opened;
    }
  }
  EXPECT_FALSE(inside) << "the code block opened on line " << opened << " is never closed";
}

// The JUnit example's file attributes are the ones the program writes for the same documents
// with the layout the README's examples use: sources under src/, synchronised with -dir src.
TEST(ReadmeEndToEnd, JUnitExampleNamesFilesAsTheProgramDoes) {
  std::vector<std::string> example = fencedBlock(readmeLines(), "xml");
  const std::regex testcase(R"re(<testcase [^>]*name="([^"]+)" file="([^"]+)")re");
  std::map<std::string, std::string> shown;  // document -> file, as the README shows them
  for (const std::string& line : example) {
    std::smatch match;
    if (std::regex_search(line, match, testcase)) shown[match[1]] = match[2];
  }
  ASSERT_EQ(shown.size(), 3u) << "the README's JUnit example changed; update this test's tree";

  TempDir repository;
  repository.WriteFile("src/Demo/App.cls", "Class Demo.App\n{\n}\n");
  repository.WriteFile("src/Demo/Bad.cls", "Class Demo.Bad\n{\n}\n");
  repository.WriteFile("src/rtn/Bad.mac", "ROUTINE Bad\n quit\n");
  const std::string report = repository.path() + "/junit.xml";
  ProcessResult run =
      RunProcess({DocferryBinary(), "-dir", repository.path() + "/src", "-dry-run", "-junit", report});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string written = ReadWholeFile(report);
  for (const auto& [document, file] : shown)
    EXPECT_THAT(written, ::testing::HasSubstr("name=\"" + document + "\" file=\"" + file + "\""))
        << "README shows " << document << " as file=\"" << file << "\"; the program wrote:\n"
        << written;
}

}  // namespace
}  // namespace docferry::testing
