#include "app/plan_options.h"

#include <fmt/format.h>

#include "pipeline/prune.h"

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
    auto scope = pipeline::ParsePruneScope(settings.prune);
    if (!scope) return scope.error().message();
    settings.prunePatterns = std::move(scope->Patterns);
  }
  if (settings.pruneMax < 0)
    return fmt::format("invalid value \"{}\" for flag -prune-max: use 0 or more", settings.pruneMax);
  return std::nullopt;
}

}  // namespace docferry::app
