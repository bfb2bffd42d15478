/*
 * Checks the options that go with -pull and returns the first problem found as a message. The
 * patterns are parsed before the combinations are looked at, so a malformed pattern is told ahead
 * of a clash with another option.
 */
#include "app/pull_options.h"

#include "patterns/prune_scope.h"

namespace docferry::app {

std::optional<std::string> PullOptionsProblem(Settings& settings, bool pullGiven, bool pruneGiven) {
  if (!pullGiven) {
    if (settings.pullOverwrite) return "-pull-overwrite says how -pull treats local work: use it with -pull.";
    return std::nullopt;
  }
  // The patterns follow the scope rules of -prune, so the two name documents alike.
  // Each -pull adds its patterns to those of the others.
  settings.pullPatterns.clear();
  // A value that does not parse ends the function with the patterns of earlier values already
  // stored, so the list is complete only once this loop has finished.
  for (const std::string& text : settings.pull) {
    auto scope = patterns::ParsePruneScope(text, "pull");
    if (!scope) return scope.error().message();
    settings.pullPatterns.insert(settings.pullPatterns.end(), scope->Patterns.begin(), scope->Patterns.end());
  }
  if (!settings.gitlabProject.empty())
    return "-pull writes into a local folder (-dir); it cannot be used with -gitlab-project.";
  if (settings.dryRun)
    return "-pull cannot be used with -dry-run: -plan -pull shows what a pull would write, changing nothing.";
  if (settings.watch) return "-pull cannot be used with -watch: -watch sends the folder's changes to the server.";
  if (pruneGiven)
    return "-pull cannot be used with -prune: a pull never deletes anything, on the server or in the folder.";
  // -plan -pull -diff passes, while -pull -diff stops here.
  if (settings.diff && !settings.plan)
    return "-diff with -pull shows what a pull would change: use it with -plan -pull.";
  return std::nullopt;
}

}  // namespace docferry::app
