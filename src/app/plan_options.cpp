/*
 * Refuses plan, diff, prune and drift settings that contradict each other, returning the first
 * problem found. Both functions also write to the settings: one gathers the prune patterns, the
 * other records whether -drift was given.
 */
#include "app/plan_options.h"

#include <fmt/format.h>

#include "patterns/prune_scope.h"

namespace docferry::app {

std::optional<std::string> PlanOptionsProblem(Settings& settings, bool pruneGiven) {
  if (settings.plan && settings.dryRun) {
    return "-plan and -dry-run cannot be used together: -plan reads the server to show what a deploy would change, "
           "-dry-run contacts no server. Drop one of them.";
  }
  if (settings.diff && !settings.plan && !settings.skipUnchanged) {
    return "-diff shows what the comparison with the server's copies finds: use it with -plan or with "
           "-skip-unchanged.";
  }
  if (pruneGiven) {
    // Each -prune adds its patterns to those of the others.
    settings.prunePatterns.clear();
    // Stops at the first bad text, leaving the patterns of the earlier ones in place, so the list
    // is complete only when no problem is returned.
    for (const std::string& text : settings.prune) {
      auto scope = patterns::ParsePruneScope(text);
      if (!scope) return scope.error().message();
      settings.prunePatterns.insert(settings.prunePatterns.end(), scope->Patterns.begin(), scope->Patterns.end());
    }
  }
  if (settings.pruneMax < 0)
    return fmt::format("invalid value \"{}\" for flag -prune-max: use 0 or more", settings.pruneMax);
  return std::nullopt;
}

std::optional<std::string> DriftOptionProblem(Settings& settings, bool driftGiven) {
  settings.driftGiven = driftGiven;
  if (settings.drift != "warn" && settings.drift != "stop")
    return fmt::format("invalid value \"{}\" for flag -drift: use warn or stop", settings.drift);
  // Tests driftGiven, not the value: drift holds "warn" by default, and a plain -dry-run must
  // still pass.
  if (driftGiven && settings.dryRun) {
    return "-drift and -dry-run cannot be used together: -drift reads the server's copies, -dry-run contacts no "
           "server. Drop one of them.";
  }
  return std::nullopt;
}

}  // namespace docferry::app
