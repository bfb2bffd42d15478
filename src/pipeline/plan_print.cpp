// The -plan stage: takes the plan and prints it (the prune's warnings, what the drift check could
// not tell, the diffs with -diff, one line per document that would change or drifted, unchanged
// ones too with -v, and the counts); gives the run's records of it. Sends no PUT, no DELETE and
// no compile.
#include <fmt/format.h>

#include "pipeline/diff.h"
#include "pipeline/stages.h"

namespace docferry::pipeline {
namespace {

// What the drift check could not tell, once: that the folder is in no repository, or that a copy looks
// drifted in a history that may lack its older versions or some branches.
void driftNotes(const PipelineConfig& config, const Plan& plan, size_t drifted, ui::Printer& printer) {
  bool unknown = false;
  for (const PlannedDocument& planned : plan.Documents) unknown |= planned.Drift == history::DriftVerdict::Unknown;
  if (unknown) {
    printer.Err(fmt::format("ℹ️  Drift is unknown: {} is in no git repository, so a server copy that differs cannot be "
                            "told from an older version of its file.\n",
                            printer.ForErr(config.Directory)));
  }
  if (drifted > 0 && plan.ShallowHistory) {
    printer.Err("⚠️  The repository is a shallow clone: a server copy that an older commit held may look drifted. "
                "Fetch the whole history (git fetch --unshallow) to be sure.\n");
  }
  if (drifted > 0 && !plan.NarrowHistory.empty()) {
    printer.Err(fmt::format("⚠️  {}. Fetch every branch ({}) to be sure.\n", printer.ForErr(plan.NarrowHistory),
                            printer.ForErr(plan.FetchEveryBranch)));
  }
}

}  // namespace

StageStep PrintPlan(const PipelineConfig& config, const Plan& plan, PipelineResult& result, ui::Printer& printer) {
  const std::vector<scanner::FileItem>& files = result.ScannedFiles;
  const std::vector<std::string>& toDelete = plan.ToDelete();
  if (plan.Prune) {
    printer.Err(printer.ForErrLines(PruneWarnings(plan.Prune->AtMost)));
    if (static_cast<int64_t>(toDelete.size()) > config.PruneMax) {
      printer.Err(fmt::format("⚠️  A deploy would stop before changing anything: {} document(s) to delete is more than "
                              "-prune-max {}.\n",
                              toDelete.size(), config.PruneMax));
    }
  }
  size_t drifted = 0;
  for (const PlannedDocument& planned : plan.Documents) drifted += planned.Action == PlannedAction::Drifted;
  driftNotes(config, plan, drifted, printer);
  // First, under the comparison line: the files a deploy leaves out, whatever the server holds.
  if (!result.PassedOver.empty()) {
    printer.Out(fmt::format("⏭️  A deploy passes over {} file(s) of other kinds: {}; -web-app deploys web files{}\n",
                            PassedOverTotal(result.PassedOver), PassedOverInWords(result.PassedOver),
                            config.Source() == SourceKind::Folder ? ", -v names each" : ""));
  }
  if (config.Diff) {
    if (auto shown = ShowDiffs(config, files, plan.Differing(), toDelete, printer); !shown)
      return Fail("cannot make the plan", std::move(shown.error()));
  }

  std::string lines;
  size_t added = 0, changed = 0, unchanged = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    switch (plan.Documents[i].Action) {
      case PlannedAction::Unchanged:
        ++unchanged;
        if (config.Verbose) fmt::format_to(std::back_inserter(lines), "   ⏭️  Unchanged [{}]\n", printer.ForOut(files[i].DocName));
        break;
      case PlannedAction::New:
        ++added;
        fmt::format_to(std::back_inserter(lines), "   ➕ New [{}]\n", printer.ForOut(files[i].DocName));
        break;
      case PlannedAction::Drifted:
        fmt::format_to(std::back_inserter(lines),
                       "   ⚠️  Drifted [{}]: the server's copy matches no commit of the repository\n",
                       printer.ForOut(files[i].DocName));
        break;
      default:
        ++changed;
        fmt::format_to(std::back_inserter(lines), "   ✏️  Changed [{}]\n", printer.ForOut(files[i].DocName));
        break;
    }
  }
  for (const std::string& name : toDelete) {
    result.Documents.push_back(DocumentRecord{"", name, DocumentOutcome::Delete});
    fmt::format_to(std::back_inserter(lines), "   🗑️  Delete [{}]\n", printer.ForOut(name));
  }
  // A plan is read for its changes, so -q keeps them and drops only the progress before them.
  if (!lines.empty())
    printer.Out(fmt::format("\n📝 A deploy would change namespace '{}':\n{}", config.Namespace, lines),
                ui::OutKind::Essential);
  // The count of drifted documents is added only when there is one, or -drift asked for it.
  std::string driftCount = drifted > 0 || config.DriftGiven ? fmt::format(", {} drifted", drifted) : "";
  printer.Out(fmt::format("\n🧾 Plan: {} new, {} changed, {} unchanged, {} to delete{}\n", added, changed, unchanged,
                          toDelete.size(), driftCount),
              ui::OutKind::Essential);
  return {};
}

}  // namespace docferry::pipeline
