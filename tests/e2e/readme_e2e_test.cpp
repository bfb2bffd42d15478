// README.md and the guides in doc/ against the program: their examples must render as written,
// show what the program really writes, and link to pages and sections that exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "test_support.h"

namespace docferry::testing {
namespace {

namespace fs = std::filesystem;

struct Page {
  std::string name;  // relative to the source folder: "README.md", "doc/drift.md"
  std::vector<std::string> lines;
};

Page readPage(const std::string& name) {
  Page page{name, {}};
  std::istringstream in(ReadWholeFile(std::string(DOCFERRY_SOURCE_DIR) + "/" + name));
  for (std::string line; std::getline(in, line);) page.lines.push_back(line);
  return page;
}

// README.md first, then every guide in doc/ by name.
std::vector<Page> documentationPages() {
  std::vector<std::string> guides;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(DOCFERRY_SOURCE_DIR) / "doc"))
    if (entry.path().extension() == ".md") guides.push_back("doc/" + entry.path().filename().string());
  std::sort(guides.begin(), guides.end());
  std::vector<Page> pages{readPage("README.md")};
  for (const std::string& guide : guides) pages.push_back(readPage(guide));
  return pages;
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

// The anchors a renderer gives the page's headings, as GitHub makes them for ASCII text: lower
// case, punctuation dropped, spaces turned into "-", "-1", "-2", ... added to repeats.
std::set<std::string> headingAnchors(const std::vector<std::string>& lines) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  bool inCode = false;
  for (const std::string& line : lines) {
    if (line.starts_with("```")) inCode = !inCode;
    size_t level = line.find_first_not_of('#');
    if (inCode || level == 0 || level == std::string::npos || line[level] != ' ') continue;
    std::string anchor;
    for (char c : line.substr(level + 1)) {
      unsigned char byte = static_cast<unsigned char>(c);
      if (byte < 0x80 && (std::isalnum(byte) || c == '-' || c == '_')) anchor += static_cast<char>(std::tolower(byte));
      if (c == ' ') anchor += '-';
    }
    if (int repeats = seen[anchor]++; repeats > 0) anchor += "-" + std::to_string(repeats);
    anchors.insert(anchor);
  }
  return anchors;
}

// An unclosed fence turns the rest of the page into code: every section heading must be
// outside a code block, and the last block must be closed.
TEST(ReadmeEndToEnd, EveryCodeBlockClosesBeforeTheNextHeading) {
  for (const Page& page : documentationPages()) {
    ASSERT_FALSE(page.lines.empty()) << page.name << " is empty";
    bool inside = false;
    size_t opened = 0;
    for (size_t i = 0; i < page.lines.size(); ++i) {
      const std::string& line = page.lines[i];
      if (line.starts_with("```")) {
        inside = !inside;
        opened = i + 1;
      } else if (inside && line.starts_with("#") && !line.starts_with("#!")) {
        ADD_FAILURE() << page.name << " line " << i + 1 << " (" << line << ") is inside the code block opened on line "
                      << opened;
      }
    }
    EXPECT_FALSE(inside) << page.name << ": the code block opened on line " << opened << " is never closed";
  }
}

// A page moved or a heading renamed must not leave a "Read more" or a contents list pointing
// nowhere: every relative link names a file that exists, and its #anchor a heading of that page.
TEST(ReadmeEndToEnd, RelativeLinksPointAtPagesAndHeadingsThatExist) {
  const std::regex link(R"re(\]\(([^)\s]+)\))re");
  size_t checked = 0;
  for (const Page& page : documentationPages()) {
    bool inCode = false;
    for (const std::string& line : page.lines) {
      if (line.starts_with("```")) inCode = !inCode;
      if (inCode) continue;
      for (std::sregex_iterator it(line.begin(), line.end(), link), end; it != end; ++it) {
        const std::string target = (*it)[1];
        if (target.find("://") != std::string::npos || target.starts_with("mailto:")) continue;
        const size_t hash = target.find('#');
        const std::string file = target.substr(0, hash);
        const fs::path resolved =
            (fs::path(DOCFERRY_SOURCE_DIR) / fs::path(page.name).parent_path() / file).lexically_normal();
        const std::string shownAs = page.name + ": (" + target + ")";
        ++checked;
        if (!file.empty() && !fs::exists(resolved)) {
          ADD_FAILURE() << shownAs << " names a file that does not exist";
          continue;
        }
        if (hash == std::string::npos) continue;
        const Page linked = file.empty() ? page : readPage(fs::relative(resolved, DOCFERRY_SOURCE_DIR).string());
        EXPECT_TRUE(headingAnchors(linked.lines).contains(target.substr(hash + 1)))
            << shownAs << " names a section that " << linked.name << " does not have";
      }
    }
  }
  EXPECT_GT(checked, 10u) << "the README's links were not found";
}

// The JUnit example's file attributes are the ones the program writes for the same documents
// with the layout the examples use: sources under src/, synchronised with -dir src.
TEST(ReadmeEndToEnd, JUnitExampleNamesFilesAsTheProgramDoes) {
  const std::regex testcase(R"re(<testcase [^>]*name="([^"]+)" file="([^"]+)")re");
  std::map<std::string, std::string> shown;  // document -> file, as the page shows them
  std::string shownIn;
  for (const Page& page : documentationPages()) {
    for (const std::string& line : fencedBlock(page.lines, "xml")) {
      std::smatch match;
      if (std::regex_search(line, match, testcase)) shown[match[1]] = match[2];
    }
    if (!shown.empty() && shownIn.empty()) shownIn = page.name;
  }
  ASSERT_EQ(shown.size(), 3u) << "the JUnit example in " << shownIn << " changed; update this test's tree";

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
        << shownIn << " shows " << document << " as file=\"" << file << "\"; the program wrote:\n"
        << written;
}

}  // namespace
}  // namespace docferry::testing
