// A ./docferry.toml is read by every run started in its folder, so no file may crash or stall the
// program: keys of many thousand dotted parts (which overflow the TOML library's stack) and files
// of hundreds of megabytes are refused before parsing, naming the file and line; a file whose
// strings, quoted keys and comments hold many dots is read as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "test_support.h"

namespace docferry::testing {
namespace {

std::string dottedKey(size_t parts) {
  std::string key = "a";
  for (size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

const std::string kLongKey =
    "a key on this line has more than 128 dotted parts, far more than any docferry.toml needs, and the file is "
    "not read: shorten the key";
const std::string kTooLarge =
    "the file goes past 1 MiB on this line, far more than any docferry.toml needs, and is not read: check that it "
    "is the file you meant";

TEST(ConfigBoundsEndToEnd, FilesPastTheBoundsAreRefusedByFileAndLine) {
  const std::string comment = "# forty bytes of comment, line after line\n";
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a dotted key of 100,000 parts", "x = 1\n" + dottedKey(100000) + " = 1\n", "docferry.toml:2: " + kLongKey},
      {"a table header of 50,000 parts", "[" + dottedKey(50000) + "]\n", "docferry.toml:1: " + kLongKey},
      {"a long key after a multi-line string",
       "[defaults]\ncompile_flags = \"\"\"\nck\n\"\"\"\nuser = { " + dottedKey(200) + " = 1 }\n",
       "docferry.toml:5: " + kLongKey},
      {"2 MiB of comments", [&] {
         std::string text;
         while (text.size() < 2 * 1024 * 1024) text += comment;
         return text;
       }(),
       "docferry.toml:" + std::to_string(1024 * 1024 / comment.size() + 1) + ": " + kTooLarge},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.WriteFile("docferry.toml", c.text);
    ProcessResult refused = RunProcess({DocferryBinary(), "-dry-run", "-dir", "."}, {}, dir.path());
    EXPECT_EQ(refused.status, 2) << c.name;
    EXPECT_EQ(refused.out, "") << c.name;
    EXPECT_EQ(refused.err, "❌ Error: " + c.err + "\n") << c.name;
  }
}

TEST(ConfigBoundsEndToEnd, AHugeFileIsRefusedWithoutReadingIt) {
  TempDir dir;
  const std::string path = dir.WriteFile("docferry.toml", "[defaults]\n");
  ASSERT_EQ(truncate(path.c_str(), 600L * 1024 * 1024), 0);  // sparse: no disk is spent on it
  const auto start = std::chrono::steady_clock::now();
  ProcessResult refused = RunProcess({DocferryBinary(), "-targets"}, {}, dir.path());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "❌ Error: docferry.toml:2: " + kTooLarge + "\n");
  EXPECT_LT(took, std::chrono::seconds(3));  // reading the whole file took 11.6 s for 300 MB
}

TEST(ConfigBoundsEndToEnd, DotsInStringsQuotedKeysAndCommentsAreNoKeyParts) {
  TempDir dir;
  const std::string dots = dottedKey(300);
  const std::string name = "v" + dottedKey(150);  // a quoted target name of 151 dotted parts
  dir.WriteFile("docferry.toml", "# " + dots + "\n[defaults]\ncompile_flags = \"\"\"\n" + dots +
                                     " # \"\" '\n\"\"\"\nexclude = ['" + dots + "', \"" + dots + "\\\"\"]\n\n"
                                     "[targets.\"" + name + "\"]\nendpoint = 'http://127.0.0.1:1/api/atelier'\n");
  ProcessResult listed = RunProcess({DocferryBinary(), "-targets"}, {{"DOCFERRY_PASS", ""}}, dir.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.out, "TARGET" + std::string(name.size() - 4, ' ') + "ENDPOINT                        NAMESPACE  "
                        "USER     PASSWORD\n" + name + "  http://127.0.0.1:1/api/atelier  USER       _SYSTEM  "
                        "built-in default\n");
}

}  // namespace
}  // namespace docferry::testing
