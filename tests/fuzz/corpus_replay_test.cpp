// Every input kept for a fuzz target (hand-made seeds and the inputs of crashes once found and
// fixed, tests/fuzz_corpus/<target>/) replayed through the target's body. A fault aborts the
// run, under the sanitizers too; nothing here fuzzes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace docferry::fuzz {

// Test names and failures show the target's name.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

namespace {

namespace fs = std::filesystem;

const fs::path kCorpusRoot = fs::path(DOCFERRY_SOURCE_DIR) / "tests" / "fuzz_corpus";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> corpusFiles(std::string_view target) {
  std::vector<fs::path> files;
  fs::path folder = kCorpusRoot / target;
  if (!fs::is_directory(folder)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryKeptInputRunsClean) {
  const Target& target = GetParam();
  std::vector<fs::path> files = corpusFiles(target.name);
  ASSERT_FALSE(files.empty()) << "no corpus in " << (kCorpusRoot / target.name);
  for (const fs::path& file : files) {
    std::string input = readFile(file);
    EXPECT_EQ(target.function(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// A corpus folder without a target would never be replayed.
TEST(CorpusReplayFolders, EachFolderBelongsToATarget) {
  for (const fs::directory_entry& entry : fs::directory_iterator(kCorpusRoot)) {
    std::string name = entry.path().filename().string();
    bool known = std::any_of(std::begin(kTargets), std::end(kTargets),
                             [&](const Target& target) { return target.name == name; });
    EXPECT_TRUE(known) << entry.path() << " names no fuzz target";
  }
}

}  // namespace
}  // namespace docferry::fuzz
