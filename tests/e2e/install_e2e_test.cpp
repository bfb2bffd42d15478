// Installing: `cmake --install` puts the program and its manual page under the prefix, and the
// page documents every option the -h listing shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "test_support.h"

namespace docferry::testing {
namespace {

// "-gitlab-project" as roff writes it: every hyphen escaped.
std::string roffOption(const std::string& name) {
  std::string text = "\\-";
  for (char c : name) text += c == '-' ? std::string("\\-") : std::string(1, c);
  return text;
}

TEST(InstallEndToEnd, ManualPageNamesEveryOptionOfTheListing) {
  ProcessResult help = RunProcess({DocferryBinary(), "-h"});
  ASSERT_EQ(help.status, 0);
  std::set<std::string> options;
  std::istringstream lines(help.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  -")) continue;
    options.insert(line.substr(3, line.find_first_of(" \t", 3) - 3));
  }
  ASSERT_GE(options.size(), 20u) << help.err;
  std::string page = ReadWholeFile(std::string(DOCFERRY_SOURCE_DIR) + "/doc/docferry.1");
  ASSERT_FALSE(page.empty());
  for (const std::string& option : options) {
    // Each option has its own entry: a tagged paragraph (.TP) that opens with its name in bold.
    // Without the .TP the name runs into the text of the option before it.
    const std::string name = roffOption(option);
    bool entry = page.find("\n.TP\n.B " + name + "\n") != std::string::npos ||
                 page.find("\n.TP\n.BI " + name + " ") != std::string::npos;
    EXPECT_TRUE(entry) << "no tagged paragraph in the manual page for -" << option;
  }
  for (const char* variable : {"DOCFERRY_PASS", "DOCFERRY_USER", "DOCFERRY_ENDPOINT", "GITLAB_TOKEN"})
    EXPECT_NE(page.find(variable), std::string::npos) << variable;
}

TEST(InstallEndToEnd, InstallsTheProgramAndTheManualPage) {
  TempDir prefix;
  ProcessResult install = RunProcess({"/usr/bin/env", "cmake", "--install", DOCFERRY_BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  struct stat program {};
  ASSERT_EQ(stat((prefix.path() + "/bin/docferry").c_str(), &program), 0);
  EXPECT_TRUE(program.st_mode & S_IXUSR);
  EXPECT_EQ(ReadWholeFile(prefix.path() + "/share/man/man1/docferry.1"),
            ReadWholeFile(std::string(DOCFERRY_SOURCE_DIR) + "/doc/docferry.1"));
  ProcessResult version = RunProcess({prefix.path() + "/bin/docferry", "-version"});
  EXPECT_EQ(version.out, "docferry v1.0.0\n");
}

}  // namespace
}  // namespace docferry::testing
