#include "pipeline/plan.h"

#include <fmt/format.h>

#include "pipeline/diff.h"
#include "pipeline/prune_stage.h"
#include "pipeline/server_copies.h"

namespace docferry::pipeline {

RunOutcome MakePlan(const PipelineConfig& config, std::unique_ptr<PipelineResult> result, ui::Printer& printer) {
  const std::vector<scanner::FileItem>& files = result->ScannedFiles;
  printer.Out(fmt::format("\n🔎 Comparing {} document(s) with the server's copies...\n", files.size()));
  printer.Flush();
  Comparison comparison = CompareWithServerCopies(config, files, printer);
  if (comparison.failure) {
    return RunOutcome{std::move(result), Error::Wrap("cannot make the plan: reading the server's copies failed",
                                                     std::move(*comparison.failure))};
  }
  if (comparison.cancelled) {
    result->Cancelled = true;
    return RunOutcome{std::move(result), std::nullopt};
  }

  std::vector<std::string> toDelete;
  if (!config.PrunePatterns.empty()) {
    auto targets = ListPruneTargets(config, *result, printer);
    if (!targets) return RunOutcome{std::move(result), Error::Wrap("cannot make the plan", std::move(targets.error()))};
    printer.Err(printer.ForErrLines(PruneWarnings(targets->AtMost)));
    if (static_cast<int64_t>(targets->AtMost.ToDelete.size()) > config.PruneMax) {
      printer.Err(fmt::format("⚠️  A deploy would stop before changing anything: {} document(s) to delete is more than "
                              "-prune-max {}.\n",
                              targets->AtMost.ToDelete.size(), config.PruneMax));
    }
    toDelete = std::move(targets->AtMost.ToDelete);
  }

  std::vector<size_t> differing;
  for (size_t i = 0; i < files.size(); ++i)
    if (!comparison.judged[i]->Unchanged) differing.push_back(i);
  if (config.Diff) {
    if (auto shown = ShowDiffs(config, files, differing, toDelete, printer); !shown)
      return RunOutcome{std::move(result), Error::Wrap("cannot make the plan", std::move(shown.error()))};
  }

  std::string lines;
  size_t added = 0, changed = 0, unchanged = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const Judgement& judged = *comparison.judged[i];
    DocumentRecord& record = result->Documents[i];
    record.Millis = comparison.millis[i];
    if (judged.Unchanged) {
      record.Outcome = DocumentOutcome::Unchanged;
      ++unchanged;
      if (config.Verbose) fmt::format_to(std::back_inserter(lines), "   ⏭️  Unchanged [{}]\n", printer.ForOut(files[i].DocName));
    } else if (judged.Absent) {
      record.Outcome = DocumentOutcome::New;
      ++added;
      fmt::format_to(std::back_inserter(lines), "   ➕ New [{}]\n", printer.ForOut(files[i].DocName));
    } else {
      record.Outcome = DocumentOutcome::Changed;
      ++changed;
      fmt::format_to(std::back_inserter(lines), "   ✏️  Changed [{}]\n", printer.ForOut(files[i].DocName));
    }
  }
  for (const std::string& name : toDelete) {
    result->Documents.push_back(DocumentRecord{"", name, DocumentOutcome::Delete});
    fmt::format_to(std::back_inserter(lines), "   🗑️  Delete [{}]\n", printer.ForOut(name));
  }
  if (!lines.empty()) printer.Out(fmt::format("\n📝 A deploy would change namespace '{}':\n{}", config.Namespace, lines));
  printer.Out(fmt::format("\n🧾 Plan: {} new, {} changed, {} unchanged, {} to delete\n", added, changed, unchanged,
                          toDelete.size()),
              ui::OutKind::Essential);
  result->Planned = true;
  return RunOutcome{std::move(result), std::nullopt};
}

}  // namespace docferry::pipeline
