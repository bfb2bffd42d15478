/*
 * Turns the option texts held in Settings into typed values stored in the same Settings, one parse
 * step per call, and gives back the message of the first bad value or nothing. FactsOf then
 * condenses flags and settings into the bits that the combination rules test. Some of those bits
 * come from parsed values: test patterns are filled by the TestPatterns step and exclude rules by
 * Rest, so facts taken before these steps lack them.
 */
#include "app/option_values.h"

#include <fmt/format.h>

#include "app/web_app_option.h"

#include "cli/byte_size.h"
#include "cli/duration.h"
#include "patterns/prune_scope.h"
#include "pipeline/test_selection.h"
#include "util/quote.h"

namespace docferry::app {
namespace {

// Each -test adds its patterns to those of the others.
std::optional<std::string> parseTestPatterns(Settings& s) {
  // Starting from an empty list keeps a second parse of the same settings from adding every
  // pattern twice.
  s.TestPatterns.clear();
  for (const std::string& occurrence : s.Test) {
    Result<std::vector<std::string>> patterns = pipeline::ParseTestPatterns(occurrence);
    if (!patterns) return patterns.error().message();
    s.TestPatterns.insert(s.TestPatterns.end(), patterns->begin(), patterns->end());
  }
  return std::nullopt;
}

// -pull and -prune patterns follow the same scope rules, so the two name documents alike; each
// occurrence adds its patterns to those of the others.
std::optional<std::string> parseScopes(const std::vector<std::string>& occurrences, std::string_view option,
                                       std::vector<std::string>& patterns) {
  // Cleared for the same reason as the test patterns. On a bad occurrence the patterns of the
  // earlier ones stay in the list, so the result counts only when no message comes back.
  patterns.clear();
  for (const std::string& text : occurrences) {
    auto scope = patterns::ParsePruneScope(text, option);
    if (!scope) return scope.error().message();
    patterns.insert(patterns.end(), scope->Patterns.begin(), scope->Patterns.end());
  }
  return std::nullopt;
}

// Patterns are parsed only when -prune was named as a flag; otherwise PrunePatterns stays as it
// was. The limit is checked either way.
std::optional<std::string> parsePrune(const cli::FlagSet& flags, Settings& s) {
  if (flags.WasSet("prune"))
    if (auto problem = parseScopes(s.Prune, "prune", s.PrunePatterns)) return problem;
  if (s.PruneMax < 0) return fmt::format("invalid value \"{}\" for flag -prune-max: use 0 or more", s.PruneMax);
  return std::nullopt;
}

std::optional<std::string> parseDrift(const cli::FlagSet& flags, Settings& s) {
  // Recorded apart from the value, because Drift is checked below even when the flag was not
  // named, and the value alone cannot tell the two cases apart.
  s.DriftGiven = flags.WasSet("drift");
  if (s.Drift != "warn" && s.Drift != "stop")
    return fmt::format("invalid value \"{}\" for flag -drift: use warn or stop", s.Drift);
  return std::nullopt;
}

// -stats and -timeout; the message of the first bad value, if there is one.
std::optional<std::string> parseIntervals(Settings& s) {
  Result<std::chrono::milliseconds> stats = cli::ParseDuration(s.Stats);
  if (!stats) {
    return fmt::format("invalid value {} for flag -stats: {}; write a duration like 10s or 1m, or 0 for no progress "
                       "lines",
                       Quote(s.Stats), stats.error().message());
  }
  // Zero is accepted here and means no progress lines, unlike the timeout below, where zero is
  // refused.
  s.StatsInterval = *stats;
  Result<std::chrono::milliseconds> timeout = cli::ParseDuration(s.Timeout);
  // Covers two failures, text that is no duration and a duration of 0; the message tells them
  // apart by whether `timeout` holds a value, since only a failed result has an error to quote.
  if (!timeout || timeout->count() == 0) {
    // No limit at all would let a server that accepts and never answers hold the run forever.
    return fmt::format("invalid value {} for flag -timeout: {}; write a duration like 60s or 5m", Quote(s.Timeout),
                       timeout ? "it must be more than 0" : timeout.error().message());
  }
  s.RequestTimeout = *timeout;
  return std::nullopt;
}

// Checks run in a fixed order and stop at the first bad value; settings parsed before that point
// are already stored.
std::optional<std::string> parseRest(Settings& s) {
  if (auto problem = parseIntervals(s)) return problem;
  // Only validates: the parsed encoding is not kept, and the setting stays text.
  if (!scanner::ParseSourceEncoding(s.Encoding))
    return fmt::format("invalid value {} for flag -encoding: use utf-8, latin1 or cp1252", Quote(s.Encoding));
  Result<uint64_t> archiveBytes = cli::ParseByteSize(s.MaxArchiveBytes);
  // The order of the two tests matters, because the value may be read only once parsing succeeded.
  // A size of 0 is refused like unreadable text, but with its own reason.
  if (!archiveBytes || *archiveBytes == 0) {
    return fmt::format("invalid value {} for flag -max-archive-bytes: {}; write a size like 500M or 2G",
                       Quote(s.MaxArchiveBytes),
                       archiveBytes ? "it must be more than 0" : archiveBytes.error().message());
  }
  s.MaxArchiveByteCount = *archiveBytes;
  Result<scanner::ExcludeRules> rules = scanner::ParseExcludes(s.Exclude);
  if (!rules) return rules.error().message();
  s.ExcludeRules = std::move(*rules);
  // GitLab files are named from the repository's top, so an application's folder is below -gitlab-path.
  const bool fromGitLab = s.Directory.empty() && !s.GitlabProject.empty();
  // A -dir wins over a GitLab project here: with both set, the base path is empty.
  return ParseWebApps(s.WebApp, fromGitLab ? s.GitlabPath : "", s.WebApps);
}

}  // namespace

// Runs a single step, leaving the caller free to check the rules tied to that step before the next
// one parses.
std::optional<std::string> ParseOptionValues(ParseStep step, const cli::FlagSet& flags, Settings& settings) {
  switch (step) {
    case ParseStep::TestPatterns: return parseTestPatterns(settings);
    case ParseStep::PullPatterns:
      // Pull patterns are parsed only for a -pull named as a flag; values from elsewhere still
      // show in the facts as PullListed.
      if (!flags.WasSet("pull")) return std::nullopt;
      return parseScopes(settings.Pull, "pull", settings.PullPatterns);
    case ParseStep::PrunePatterns: return parsePrune(flags, settings);
    case ParseStep::Drift: return parseDrift(flags, settings);
    case ParseStep::Rest: return parseRest(settings);
  }
  return std::nullopt;
}

// "Given" bits ask the flags, while "Listed" bits ask whether the setting holds anything, so a
// value from the configuration file sets only the latter.
OptionFacts FactsOf(const cli::FlagSet& flags, const Settings& s) {
  OptionFacts facts;
  facts.Set(Named::TestTimeoutGiven, flags.WasSet("test-timeout"));
  facts.Set(Named::Tests, !s.TestPatterns.empty());
  facts.Set(Named::PullGiven, flags.WasSet("pull"));
  facts.Set(Named::PullListed, !s.Pull.empty());
  facts.Set(Named::PullOverwrite, s.PullOverwrite);
  facts.Set(Named::GitLabProject, !s.GitlabProject.empty());
  facts.Set(Named::Dir, !s.Directory.empty());
  facts.Set(Named::DryRun, s.DryRun);
  facts.Set(Named::Watch, s.Watch);
  facts.Set(Named::Plan, s.Plan);
  facts.Set(Named::Diff, s.Diff);
  facts.Set(Named::SkipUnchanged, s.SkipUnchanged);
  // Inverted on purpose: the bit stands for compiling being turned off, so the default of a set
  // Compile leaves it clear.
  facts.Set(Named::NoCompile, !s.Compile);
  facts.Set(Named::PruneGiven, flags.WasSet("prune"));
  facts.Set(Named::PruneListed, !s.Prune.empty());
  facts.Set(Named::DriftGiven, flags.WasSet("drift"));
  facts.Set(Named::Exclude, !s.ExcludeRules.empty());
  facts.Set(Named::GitLabArchive, s.GitlabArchive);
  facts.Set(Named::DetailedExitcode, s.DetailedExitcode);
  facts.Directory = s.Directory;
  // Both spellings of the option are gathered, since a folder given with -d can be displaced by
  // one given with -dir and the other way round.
  std::vector<std::string> folders = flags.ValuesGiven("dir");
  for (std::string& folder : flags.ValuesGiven("d")) folders.push_back(std::move(folder));
  for (const std::string& folder : folders) {
    // Repeating the folder that is in force is harmless and sets nothing. With "-dir a -dir b" and
    // b in force, a is the first that differs and becomes OtherFolder, which the refusal message
    // quotes.
    if (folder == s.Directory) continue;
    facts.Set(Named::DirRepeated);
    facts.OtherFolder = folder;
    break;
  }
  return facts;
}

}  // namespace docferry::app
