// Which options may be combined: one table of the combinations the command line refuses, each
// with its message. The rules are checked in table order, each once the values it reads are
// parsed (ParseStep), so that of two problems the same one is always told.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace docferry::app {

// What a rule can ask of a command line: whether an option is named (or, for -compile, turned
// off). "Given" means named on the command line; "Listed" that the option holds a value from
// anywhere (command line or docferry.toml).
enum class Named : uint8_t {
  TestTimeoutGiven, Tests, PullGiven, PullListed, PullOverwrite, GitLabProject, Dir, DryRun, Watch, Plan, Diff,
  SkipUnchanged, NoCompile, PruneGiven, PruneListed, DriftGiven, Exclude, GitLabArchive,
  DirRepeated,  // -dir (or -d) was given more than once with different folders
  DetailedExitcode,
};

// The steps that parse option values, in the order they run; a rule is checked after its step.
enum class ParseStep : uint8_t { TestPatterns, PullPatterns, PrunePatterns, Drift, Rest };

// The options a command line names, and what the one rule with a worded message needs.
struct OptionFacts {
  uint32_t Named = 0;
  std::string Directory;    // -dir as it stands
  std::string OtherFolder;  // with DirRepeated: a folder -dir was given as before

  bool Has(app::Named option) const { return (Named & (1u << static_cast<unsigned>(option))) != 0; }
  void Set(app::Named option, bool on = true) {
    if (on) Named |= 1u << static_cast<unsigned>(option);
  }
};

// The first rule checked after `step` that `facts` break, as its message; nothing when none is.
std::optional<std::string> RefusedCombination(const OptionFacts& facts, ParseStep step);

}  // namespace docferry::app
