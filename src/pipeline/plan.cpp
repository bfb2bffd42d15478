#include "pipeline/plan.h"

#include <fmt/format.h>

#include <set>

#include "pipeline/stages.h"
#include "pipeline/server_copies.h"

namespace docferry::pipeline {
namespace {

PlannedDocument fromJudgement(const compare::Judgement& judged, int64_t millis) {
  PlannedDocument planned;
  planned.Action = judged.Unchanged ? PlannedAction::Unchanged
                   : judged.Absent  ? PlannedAction::New
                                    : PlannedAction::Changed;
  planned.Why = judged.Why;
  planned.ServerTs = judged.ServerTs;
  planned.ServerDb = judged.ServerDb;
  planned.NeedsCompile = judged.Unchanged && judged.NeedsCompile;
  planned.ReadMillis = millis;
  return planned;
}

// A deploy names what it leaves alone as soon as it knows: before the prune's listing and the
// uploads, which may take long.
void announceUnchanged(const Plan& plan, const std::vector<scanner::FileItem>& files, ui::Printer& printer) {
  for (size_t i = 0; i < files.size(); ++i) {
    const PlannedDocument& planned = plan.Documents[i];
    if (planned.Action != PlannedAction::Unchanged) continue;
    printer.Out(fmt::format("   ⏭️  Unchanged [{}]{}\n", printer.ForOut(files[i].DocName),
                            planned.NeedsCompile ? " (not compiled yet)" : ""));
  }
  printer.Flush();
}

// Reads and judges the server's copies into `plan`, then holds those that differ against the
// repository's history. Fails for -plan, and for -drift stop, which cannot keep its promise
// without them; a deploy whose reading failed keeps every document to upload (and says why), or
// notes that the server is gone.
Result<void> compare(const PipelineConfig& config, const std::vector<scanner::FileItem>& files, Plan& plan,
                     ui::Printer& printer) {
  printer.Out(fmt::format("\n🔎 Comparing {} document(s) with the server's copies...\n", files.size()));
  printer.Flush();
  // The copies that differ are kept for the drift check, and dropped with the comparison.
  Comparison comparison = CompareWithServerCopies(config, files, printer, {}, true);
  if (comparison.Failure) {
    if (config.Mode() == RunMode::Plan)
      return Fail("cannot make the plan: reading the server's copies failed", std::move(*comparison.Failure));
    if (comparison.Failure->noAnswer()) {
      plan.ServerGone = std::move(comparison.Failure);
      return {};
    }
    if (config.Drift == DriftPolicy::Stop)
      return Fail("-drift stop cannot read the server's copies, so nothing was changed on the server",
                  std::move(*comparison.Failure));
    printer.Err(fmt::format("⚠️  Cannot compare with the server's copies: {}\n"
                            "    Uploading all {} document(s), as without -skip-unchanged.\n",
                            printer.ForErr(comparison.Failure->message()), files.size()));
    return {};
  }
  plan.Compared = true;
  plan.Cancelled = comparison.Cancelled;
  std::set<std::string_view> toCompile;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::optional<compare::Judgement>& judged = comparison.Judged[i];
    if (!judged) {
      if (plan.Cancelled) plan.Documents[i].Action = PlannedAction::NotRead;
      continue;
    }
    plan.Documents[i] = fromJudgement(*judged, comparison.Millis[i]);
    if (plan.Documents[i].NeedsCompile && toCompile.insert(files[i].DocName).second)
      plan.AlsoCompile.push_back(files[i].DocName);
  }
  if (plan.Cancelled) return {};
  if (Result<void> checked = CheckDrift(config, files, comparison.Judged, plan, printer); !checked) {
    if (config.Mode() == RunMode::Plan) return Fail("cannot make the plan", std::move(checked.error()));
    return checked;
  }
  return {};
}

// With -drift alone the copies are read for the drift check only: the deploy uploads every
// document and compiles as it does without a comparison.
void uploadEverythingButDrift(Plan& plan) {
  for (PlannedDocument& planned : plan.Documents)
    if (planned.Action != PlannedAction::Drifted) planned.Action = PlannedAction::Upload;
  plan.AlsoCompile.clear();
  plan.Compared = false;
}

}  // namespace

std::vector<size_t> Plan::ToUpload() const {
  std::vector<size_t> indices;
  for (size_t i = 0; i < Documents.size(); ++i) {
    PlannedAction action = Documents[i].Action;
    if (action == PlannedAction::Upload || action == PlannedAction::New || action == PlannedAction::Changed ||
        action == PlannedAction::Drifted)
      indices.push_back(i);
  }
  return indices;
}

std::vector<size_t> Plan::Differing() const {
  std::vector<size_t> indices;
  for (size_t i = 0; i < Documents.size(); ++i) {
    PlannedAction action = Documents[i].Action;
    if (action == PlannedAction::New || action == PlannedAction::Changed || action == PlannedAction::Drifted)
      indices.push_back(i);
  }
  return indices;
}

const std::vector<std::string>& Plan::ToDelete() const {
  static const std::vector<std::string> none;
  return Prune ? Prune->AtMost.ToDelete : none;
}

Result<Plan> MakePlan(const PipelineConfig& config, const std::vector<scanner::FileItem>& files, ui::Printer& printer) {
  const bool planOnly = config.Mode() == RunMode::Plan;
  Plan plan;
  plan.Documents.resize(files.size());
  // The prune's listing needs nothing the reads give: it travels beside them.
  std::optional<PruneListing> listing;
  if (!config.PrunePatterns.empty()) listing = StartPruneListing(config);
  // The server's copies are read to show the plan, to skip what is unchanged, or to tell drift.
  if (planOnly || config.SkipUnchanged || config.DriftGiven) {
    if (Result<void> compared = compare(config, files, plan, printer); !compared)
      return std::unexpected(std::move(compared.error()));
    if (plan.Compared && config.SkipUnchanged && !planOnly) announceUnchanged(plan, files, printer);
    if (plan.Cancelled || plan.ServerGone) return plan;
    if (plan.Compared && !planOnly && !config.SkipUnchanged) uploadEverythingButDrift(plan);
  }
  if (!config.PrunePatterns.empty()) {
    auto targets = ListPruneTargets(config, files, std::move(*listing), printer);
    if (!targets) {
      if (planOnly) return Fail("cannot make the plan", std::move(targets.error()));
      return std::unexpected(std::move(targets.error()));
    }
    plan.Prune = std::move(*targets);
  }
  return plan;
}

void RecordPlan(const PipelineConfig& config, const Plan& plan, PipelineResult& result) {
  const bool planOnly = config.Mode() == RunMode::Plan;
  for (size_t i = 0; i < plan.Documents.size(); ++i) {
    const PlannedDocument& planned = plan.Documents[i];
    DocumentRecord& record = result.Documents[i];
    switch (planned.Action) {
      case PlannedAction::Unchanged:
        record.Outcome = DocumentOutcome::Unchanged;
        record.Millis = planned.ReadMillis;
        break;
      case PlannedAction::New:
      case PlannedAction::Changed:
        // A deploy tells what became of them once they are uploaded.
        if (!planOnly) break;
        record.Outcome = planned.Action == PlannedAction::New ? DocumentOutcome::New : DocumentOutcome::Changed;
        record.Millis = planned.ReadMillis;
        break;
      case PlannedAction::Drifted:
        // A deploy under -drift warn uploads it and records the upload; the mark stays.
        record.Drifted = true;
        if (planOnly) {
          record.Outcome = DocumentOutcome::Drifted;
          record.Millis = planned.ReadMillis;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace docferry::pipeline
