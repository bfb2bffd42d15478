// The option parser with the program's own options: the input is the argument list, one word
// per run of bytes between NULs.
#include <optional>
#include <string>
#include <vector>

#include "app/front_end.h"
#include "cli/flag_set.h"
#include "fuzz_targets.h"

namespace docferry::fuzz {
namespace {

std::vector<std::string> splitAtNul(std::string_view input) {
  std::vector<std::string> words;
  if (input.empty()) return words;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    words.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::optional<std::string> noEnvironment(const std::string&) { return std::nullopt; }

// Every accepted integer reads back as itself from its decimal text.
void checkInteger(const std::string& word) {
  int64_t value = 0;
  std::string error;
  if (!cli::ParseInteger(word, value, error)) {
    Require(error == "parse error" || error == "value out of range", "a refused integer says why");
    return;
  }
  Require(error.empty(), "an accepted integer has no error");
  int64_t again = 0;
  Require(cli::ParseInteger(std::to_string(value), again, error) && again == value,
          "an accepted integer reads back from its decimal text");
}

}  // namespace

int FuzzFlagSet(const uint8_t* data, size_t size) {
  std::vector<std::string> args = splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));

  app::CommandLine line = app::ParseCommandLine(args, noEnvironment);
  bool failed = line.Parsed.Status == cli::ParseStatus::Failed;
  Require(failed != line.Parsed.Message.empty(), "a message comes with a failure and only with one");
  // The listing depends on the registrations alone, never on what was parsed.
  static const std::string kUsage = app::ParseCommandLine({}, noEnvironment).Usage;
  Require(line.Usage == kUsage, "the listing does not depend on the arguments");

  for (const std::string& word : args) {
    checkInteger(word);
    bool flag = false;
    cli::ParseBoolean(word, flag);
  }
  return 0;
}

}  // namespace docferry::fuzz
