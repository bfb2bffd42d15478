/*
 * Plans, then carries out, the deletion of server documents whose files left the tree.
 * PlanPruneOfGone narrows the gone names to the prune scope, lists the namespace and keeps the
 * listed documents that bear those names. PruneGone hands that plan, with the outcome of the
 * uploads, to the pipeline's own prune step.
 */
#include "watch/prune_removed.h"

#include <set>

#include <fmt/format.h>

#include "pipeline/stages.h"

namespace docferry::watch {

bool WillPrune(const pipeline::PipelineConfig& config, const std::string& docName) {
  if (config.PrunePatterns.empty()) return false;
  return patterns::InScope(patterns::PruneScope{config.PrunePatterns}, docName);
}

Result<std::optional<GonePrune>> PlanPruneOfGone(const pipeline::PipelineConfig& config,
                                                             const SourceTree& tree,
                                                             const std::vector<GoneDocument>& gone,
                                                             ui::Printer& printer) {
  std::set<std::string, std::less<>> goneNames;
  for (const GoneDocument& document : gone)
    if (WillPrune(config, document.DocName)) goneNames.insert(document.DocName);
  // With no gone document in scope the plan ends here, before the server is asked for a listing.
  if (goneNames.empty()) return std::nullopt;

  GonePrune prune;
  pipeline::PruneTargets& targets = prune.Targets;
  targets.Scope.Patterns = config.PrunePatterns;
  for (const scanner::FileItem& item : tree.files()) targets.TreeNames.insert(item.DocName);
  printer.progress().Phase("listing");
  auto listed = pipeline::ListPrunableDocuments(config);
  if (!listed) {
    return Fail(fmt::format("cannot list the documents of namespace {} for -prune", config.Namespace),
                std::move(listed.error()));
  }
  // Only what left the tree in this burst: documents of the scope that were on the server
  // before the watch started were the first sync's to prune.
  prune.TreeDatabases = atelier::TreeDatabases(*listed, targets.TreeNames);
  // Must follow TreeDatabases: this keeps only gone names, so the tree's own documents, which tell
  // the databases, are no longer in the listing afterwards.
  std::erase_if(*listed, [&](const atelier::NamespaceDocument& document) { return !goneNames.contains(document.Name); });
  targets.Listed = std::move(*listed);
  targets.AtMost = pipeline::ChooseAtMost(targets.Scope, targets.TreeNames, targets.Listed);
  // Checked on the filtered listing, so documents outside this burst do not count toward the
  // limit.
  if (auto allowed = pipeline::CheckPruneLimit(config, targets, printer); !allowed)
    return std::unexpected(std::move(allowed.error()));
  return prune;
}

void PruneGone(const pipeline::PipelineConfig& config, const GonePrune& prune, pipeline::PipelineResult& result,
               ui::Printer& printer) {
  pipeline::PruneAfterUploads(config, prune.Targets, prune.TreeDatabases, result, printer);
}

}  // namespace docferry::watch
