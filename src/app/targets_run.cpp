#include "app/targets_run.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/credentials.h"
#include "app/fleet_report.h"
#include "app/junit.h"
#include "app/report.h"
#include "app/run_record.h"
#include "app/single_run.h"
#include "app/target_reason.h"
#include "app/target_selection.h"
#include "app/watch_mode.h"
#include "net/url.h"
#include "pipeline/unit_tests.h"
#include "ui/periodic.h"
#include "ui/progress.h"
#include "ui/stats_lines.h"
#include "ui/status_ticker.h"
#include "util/aligned_rows.h"
#include "util/cancel.h"
#include "util/worker_pool.h"

namespace docferry::app {
namespace {

enum class TargetOutcome { Succeeded, Partial, Failed, Cancelled, NotStarted };

struct TargetRun {
  const config::Target* target = nullptr;
  CommandLine line;  // the command line as this target's run sees it: its own settings and password
  TargetOutcome outcome = TargetOutcome::NotStarted;
  RunRecord record;
  std::unique_ptr<pipeline::PipelineResult> result;
  int status = 0;
  std::vector<std::string> secrets;  // its password and token, masked in every output
  std::vector<std::string> cells;    // its row of the closing table, from outcome to time, once it ended
  bool planChanges = false;          // -plan: its plan would change something
  std::string reason;                // why it did not succeed, in a few words; empty when it did
};

std::string_view outcomeName(TargetOutcome outcome) {
  switch (outcome) {
    case TargetOutcome::Succeeded: return "ok";
    case TargetOutcome::Partial: return "partial";
    case TargetOutcome::Failed: return "failed";
    case TargetOutcome::Cancelled: return "cancelled";
    case TargetOutcome::NotStarted: return "not started";
  }
  return "";
}

// Problems with the request itself, found before any target is contacted.
std::optional<std::string> requestProblem(const CommandLine& line, size_t selected) {
  if (!line.serverOptionsGiven.empty()) {
    const std::string& option = line.serverOptionsGiven.front();
    return fmt::format("{} cannot be used with -target: each target names its server, namespace, user and password "
                       "in {}; drop {}, or drop -target",
                       option, line.config->path, option);
  }
  const pipeline::RunMode mode = RequestedMode(line.settings);
  if (mode == pipeline::RunMode::Watch && selected > 1)
    return "-watch follows one target: select a single one with -target";
  if (mode == pipeline::RunMode::Pull && selected > 1)
    return "-pull writes one namespace's documents into -dir: select a single target with -target";
  if (line.settings.targetParallel < 1)
    return fmt::format("-target-parallel must be at least 1, not {}", line.settings.targetParallel);
  return std::nullopt;
}

// A notice for each server variable that -target leaves unused, so nobody wonders which won.
std::string ignoredVariablesNotice(const EnvironmentLookup& environment, const std::string& file) {
  std::string text;
  for (std::string_view variable : {kEndpointVariable, kUserVariable}) {
    std::optional<std::string> value = environment(std::string(variable));
    if (value && !value->empty())
      text += fmt::format("ℹ️  {} is set but ignored: with -target each target's server and user come from {}.\n",
                          variable, file);
  }
  return text;
}

const std::string& namespaceOf(const TargetRun& run) {
  static const std::string kDefault(pipeline::kDefaultNamespace);
  return run.line.settings.ns.empty() ? kDefault : run.line.settings.ns;
}

std::string header(const TargetRun& run) {
  return fmt::format("\n🎯 Target {}: {} · namespace {}\n", run.target->name,
                     net::Redacted(run.line.settings.endpoint), namespaceOf(run));
}

TargetOutcome outcomeOf(int status, const RunRecord& record) {
  if (record.cancelled) return TargetOutcome::Cancelled;
  if (status == 0) return TargetOutcome::Succeeded;
  if (status == 2 && record.ran && record.result != nullptr) return TargetOutcome::Partial;  // some uploads failed
  return TargetOutcome::Failed;
}

// What the target's tests came to: "-" when it ran none, "not run" when a failure before them
// kept them from running.
std::string testsCell(const pipeline::PipelineResult* result) {
  if (result == nullptr) return "-";
  if (!result->Tests.Outcome) return result->Tests.NotRunBecause.empty() ? "-" : "not run";
  const pipeline::UnitTestOutcome& tests = *result->Tests.Outcome;
  if (tests.TimedOut) return "timed out";
  if (tests.Cancelled) return "cancelled";
  return fmt::format("{} passed, {} failed", tests.Passed, tests.Failed);
}

// A finished target's cells of the closing table, after its name.
std::vector<std::string> tableCells(const TargetRun& run) {
  const OutcomeCounts counts = CountOutcomes(DocumentsOf(run.record.result));
  const pipeline::PipelineResult* result = run.record.result;
  std::string compile = "-";
  if (result != nullptr && result->Compile.Requested) compile = result->Compile.Ok ? "ok" : "failed";
  return {std::string(outcomeName(run.outcome)), std::to_string(counts.uploaded), std::to_string(counts.unchanged),
          std::to_string(counts.failed), compile, testsCell(result), ui::FormatElapsed(run.record.duration)};
}

// Why the targets that were not started were not: the sources could not be deployed
// (`sourcesProblem`), a signal, or an earlier target that did not succeed. Empty when nothing
// was to be deployed (a dry run, a tree without sources).
std::string notStartedReason(const std::vector<TargetRun>& runs, const std::string& sourcesProblem) {
  if (!sourcesProblem.empty()) return sourcesProblem;
  if (CancelRequested()) return "cancelled";
  for (const TargetRun& run : runs) {
    if (run.outcome != TargetOutcome::Succeeded && run.outcome != TargetOutcome::NotStarted)
      return fmt::format("after {} failed", run.target->name);
  }
  return "";
}

// One row per target; when some target did not succeed and there is a why, a REASON column
// beside the outcome.
std::string closingTable(const std::vector<TargetRun>& runs, const std::string& sourcesProblem) {
  std::vector<std::vector<std::string>> rows = {
      {"TARGET", "OUTCOME", "UPLOADED", "UNCHANGED", "FAILED", "COMPILE", "TESTS", "TIME"}};
  std::vector<std::string> reasons = {"REASON"};
  const std::string notStarted = notStartedReason(runs, sourcesProblem);
  for (const TargetRun& run : runs) {
    std::vector<std::string> row = {run.target->name};
    if (run.outcome == TargetOutcome::NotStarted) {
      row.push_back(std::string(outcomeName(run.outcome)));
      row.insert(row.end(), 6, "-");
      reasons.push_back(notStarted);
    } else {
      row.insert(row.end(), run.cells.begin(), run.cells.end());
      reasons.push_back(run.reason);
    }
    rows.push_back(std::move(row));
  }
  if (std::any_of(reasons.begin() + 1, reasons.end(), [](const std::string& why) { return !why.empty(); })) {
    for (size_t i = 0; i < rows.size(); ++i)
      rows[i].insert(rows[i].begin() + 2, reasons[i].empty() ? "-" : reasons[i]);
  }
  return "\n" + AlignedRows(rows);
}

// `detailed`: -plan -detailed-exitcode, where 2 says only that some target's plan would change
// something, and any target that failed makes it 1.
int exitStatusOf(const std::vector<TargetRun>& runs, bool detailed) {
  bool all = true, any = false, changes = false;
  for (const TargetRun& run : runs) {
    if (run.outcome == TargetOutcome::Cancelled) return run.status;
    all = all && run.outcome == TargetOutcome::Succeeded;
    any = any || run.outcome == TargetOutcome::Succeeded || run.outcome == TargetOutcome::Partial;
    changes = changes || run.planChanges;
  }
  if (CancelRequested()) return CancelExitStatus() != 0 ? CancelExitStatus() : 130;
  if (detailed) return all ? (changes ? 2 : 0) : 1;
  if (all) return 0;
  return any ? 2 : 1;
}

// What a deployment needs besides its target: the sources gathered for all (none: a watch or a
// pull, which reads the folder itself) and every target's secrets, masked in all output.
struct Shared {
  const pipeline::Sources* sources = nullptr;
  std::vector<std::string> secrets;
  // -report or -junit: every target's records are kept until they are written. Without them a
  // finished target keeps only its row of the closing table, so a large fleet does not hold
  // every target's records at once.
  bool keepRecords = false;
};

// One target's deployment, its lines going to `printer`. `progress`: show the run's progress on
// `printer`, which then is the terminal's.
void deploy(TargetRun& run, const Shared& shared, const EnvironmentLookup& environment, ui::Printer& printer,
            bool progress) {
  run.record = StartRecord(run.line.settings);
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<pipeline::Pipeline> deployment = PrepareRun(run.line, printer, run.record);
  printer.SetSecrets(shared.secrets);  // this target's among them
  std::optional<pipeline::RunStage> endedAt;
  std::optional<Error> error;
  if (RequestedMode(run.line.settings) == pipeline::RunMode::Watch) {
    run.status = RunWatchMode(*deployment, printer, run.record, run.result);
  } else {
    pipeline::RunOutcome outcome;
    {
      std::optional<ui::StatusTicker> ticker;
      std::optional<ui::StatsLines> stats;
      if (progress) {
        ticker.emplace(printer);
        stats.emplace(printer, run.line.settings.quiet ? std::chrono::milliseconds(0) : run.line.settings.statsInterval);
      }
      outcome = shared.sources != nullptr ? pipeline::DeployTo(deployment->Config, *shared.sources, printer)
                                          : deployment->Run(printer);
    }
    endedAt = outcome.stage;
    error = outcome.error;
    run.status = FinishRun(run.line, environment, printer, *deployment, std::move(outcome), run.record, run.result);
  }
  run.record.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  run.record.exitStatus = run.status;
  run.outcome = outcomeOf(run.status, run.record);
  run.cells = tableCells(run);
  run.planChanges = PlanWouldChange(run.record);
  if (run.outcome != TargetOutcome::Succeeded)
    run.reason = TargetReason({run.record, run.status, endedAt, error ? &*error : nullptr});
  if (!shared.keepRecords) {
    run.record.result = nullptr;
    run.result.reset();
  }
}

// The targets that are deploying right now, for the status line.
class RunningTargets {
 public:
  void Add(const std::string& name, ui::Printer* printer) {
    std::lock_guard lock(mutex_);
    running_.emplace_back(name, printer);
  }
  void Remove(const ui::Printer* printer) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [&](const auto& entry) { return entry.second == printer; });
  }
  // "dev: uploading 3/10 (30%), ... | customers/ACME: compiling, elapsed 1.2s"
  std::string Line() {
    std::lock_guard lock(mutex_);
    std::string line;
    for (const auto& [name, printer] : running_) {
      std::string progress = printer->progress().Line();
      line += (line.empty() ? "" : " | ") + name + ": " + (progress.empty() ? "starting" : progress);
    }
    return line;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, ui::Printer*>> running_;
};

// Up to -target-parallel deployments at once, each printing into its own buffers; a target's
// lines are written whole, under its header, when it ends, so targets never interleave.
void deployAtOnce(std::vector<TargetRun>& runs, const Shared& shared, const CommandLine& line,
                  const EnvironmentLookup& environment, ui::Printer& printer) {
  // Tens of upload threads start now, mostly waiting on the network. glibc would give them up to
  // eight heaps (arenas) per processor, each keeping its own peak of freed memory; two serve
  // them as well and keep the run's memory close to one deployment's.
  mallopt(M_ARENA_MAX, 2);
  std::atomic<bool> failed = false;
  std::mutex writing;
  RunningTargets running;
  std::optional<ui::Periodic> statusLine;
  if (printer.smart()) {
    statusLine.emplace(std::chrono::milliseconds(100), [&] {
      std::string text = running.Line();
      const size_t width = static_cast<size_t>(std::max(ui::TerminalWidth(2) - 1, 1));
      if (text.size() > width) text.resize(width);
      if (!text.empty()) printer.Status(text);
    });
  }
  auto work = [&](size_t i) {
    TargetRun& run = runs[i];
    std::ostringstream out, err;
    {
      ui::Printer own(out, err, false, printer.terminals());
      own.SetQuiet(line.settings.quiet);
      running.Add(run.target->name, &own);
      deploy(run, shared, environment, own, false);
      own.Flush();
      running.Remove(&own);
    }
    if (run.outcome != TargetOutcome::Succeeded) failed = true;
    std::lock_guard lock(writing);
    printer.Out(header(run) + out.str(), ui::OutKind::Essential);
    printer.Flush();
    // Each stream names the target its lines belong to, unless both go to one log (2>&1), where
    // the header above already does.
    if (!err.str().empty()) printer.Err((printer.terminals().same ? "" : header(run)) + err.str());
    return 0;
  };
  auto stopping = [&] { return CancelRequested() || (failed && !line.settings.keepGoing); };
  const size_t workers = std::min(runs.size(), static_cast<size_t>(line.settings.targetParallel));
  if (auto done = RunBounded<int>(runs.size(), workers, work, stopping); !done)
    printer.Err(fmt::format("❌ Error: {}\n", done.error().message()));
  if (statusLine) {
    statusLine->Stop();
    printer.ClearStatus();
  }
}

// One after another, each target's lines shown as they come.
void deployInTurn(std::vector<TargetRun>& runs, const Shared& shared, const CommandLine& line,
                  const EnvironmentLookup& environment, ui::Printer& printer) {
  for (TargetRun& run : runs) {
    printer.Out(header(run), ui::OutKind::Essential);
    deploy(run, shared, environment, printer, true);
    if (run.outcome == TargetOutcome::Cancelled || CancelRequested()) return;
    if (run.outcome != TargetOutcome::Succeeded && !line.settings.keepGoing) return;
  }
}

// -report and -junit; false when one could not be written.
bool writeReports(const std::vector<TargetRun>& runs, const CommandLine& line, const FleetFacts& facts,
                  const std::vector<std::string>& secrets, ui::Printer& printer) {
  bool written = true;
  if (line.reportRequested) {
    std::vector<FleetEntry> entries;
    for (const TargetRun& run : runs) {
      entries.push_back(FleetEntry{run.target->name, std::string(outcomeName(run.outcome)),
                                   net::Redacted(run.line.settings.endpoint), namespaceOf(run),
                                   run.outcome == TargetOutcome::NotStarted ? nullptr : &run.record});
    }
    if (auto report = WriteReport(line.settings.reportPath, BuildFleetReport(entries, facts, kVersion), secrets);
        !report) {
      printer.Err(fmt::format("❌ Error: {}\n", report.error().message()));
      written = false;
    }
  }
  if (line.junitRequested) {
    std::vector<FleetSuite> suites;
    for (const TargetRun& run : runs)
      suites.push_back(FleetSuite{run.target->name, run.outcome == TargetOutcome::NotStarted ? nullptr : &run.record});
    if (auto junit = WriteJUnitText(line.settings.junitPath, BuildFleetJUnitReport(suites, facts.duration), secrets);
        !junit) {
      printer.Err(fmt::format("❌ Error: {}\n", junit.error().message()));
      written = false;
    }
  }
  return written;
}

// Every target's settings and password, settled before anything is read or contacted; a
// problem with any of them stops the whole run (exit 2).
Result<std::vector<TargetRun>> settleTargets(const CommandLine& line, const std::vector<std::string>& args,
                                             const EnvironmentLookup& environment,
                                             const std::vector<const config::Target*>& selected) {
  std::vector<TargetRun> runs;
  for (const config::Target* target : selected) {
    Result<Settings> settings = SettingsForTarget(args, environment, *line.config, *target);
    if (!settings) return std::unexpected(settings.error());
    TargetRun run{.target = target, .line = line};
    run.line.settings = std::move(*settings);
    run.line.endpointGiven = true;  // the target names it, or its table chose the built-in one on purpose
    run.line.passOnCommandLine = false;
    run.line.passwordOrigin = fmt::format("the password of target {} ({})", target->name,
                                          PasswordSourceOf(*target, *line.config, environment));
    if (auto password = ResolvePassword(run.line, run.line.settings); !password)
      return Fail(fmt::format("target {}", target->name), std::move(password.error()));
    run.secrets = RunSecrets(run.line.settings);
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace

int RunTargets(CommandLine& line, const std::vector<std::string>& args, const EnvironmentLookup& environment,
               ui::Printer& printer) {
  if (!line.config) {
    printer.Err(fmt::format("❌ Error: -target names targets of {}, and there is none in the current folder: write "
                            "one, or name it with -config FILE\n",
                            config::kDefaultFileName));
    return 2;
  }
  if (RequestedSource(line.settings) == pipeline::SourceKind::None) {  // told once, not per target
    printer.Err("❌ Error: Please specify a source directory (-dir) or a GitLab project (-gitlab-project).\n" +
                line.usage);
    return 1;
  }
  Result<std::vector<const config::Target*>> selected = SelectTargets(*line.config, line.settings.targetNames);
  if (!selected) {
    printer.Err(fmt::format("❌ Error: {}\n", selected.error().message()));
    return 2;
  }
  if (std::optional<std::string> problem = requestProblem(line, selected->size())) {
    printer.Err(fmt::format("❌ Error: {}\n", *problem));
    return 2;
  }
  Result<std::vector<TargetRun>> settled = settleTargets(line, args, environment, *selected);
  if (!settled) {
    printer.Err(fmt::format("❌ Error: {}\n", printer.ForErr(settled.error().message())));
    return CancelRequested() ? CancelExitStatus() : 2;  // a signal may cut the wait for a password pipe short
  }
  std::vector<TargetRun>& runs = *settled;
  Shared shared{.keepRecords = line.reportRequested || line.junitRequested};
  if (!line.settings.gitlabToken.empty()) shared.secrets.push_back(line.settings.gitlabToken);
  for (const TargetRun& run : runs) shared.secrets.insert(shared.secrets.end(), run.secrets.begin(), run.secrets.end());
  printer.SetSecrets(shared.secrets);
  printer.Err(ignoredVariablesNotice(environment, line.config->path));

  FleetFacts facts{.started = std::chrono::system_clock::now()};
  const auto clock = std::chrono::steady_clock::now();
  // The sources are gathered, named and checked once, whatever the number of targets; a watch
  // or a pull (one target only) reads the folder itself.
  const pipeline::RunMode mode = RequestedMode(line.settings);
  const bool ownSources = mode == pipeline::RunMode::Watch || mode == pipeline::RunMode::Pull;
  std::optional<pipeline::Sources> sources;
  std::string sourcesProblem;  // why no target could be started, when the sources were the reason
  int status = 0;
  if (!ownSources) {
    RunRecord record = StartRecord(line.settings);
    // A GitLab source's notes (retries, rate-limit waits) and -trace lines go to standard error.
    auto toErr = [&printer](const std::string& text) { printer.Err(printer.ForErr(text) + "\n"); };
    std::unique_ptr<pipeline::Pipeline> gathering =
        pipeline::NewPipeline(BuildPipelineConfig(line.settings, NetworkSinks{.notice = toErr, .trace = toErr}));
    std::expected<pipeline::Sources, pipeline::RunOutcome> gathered;
    {
      ui::StatusTicker ticker(printer);
      ui::StatsLines stats(printer, line.settings.quiet ? std::chrono::milliseconds(0) : line.settings.statsInterval);
      gathered = pipeline::GatherSources(gathering->Config, printer);
    }
    if (gathered) {
      sources = std::move(*gathered);
      shared.sources = &*sources;
    } else {  // nothing to deploy (a dry run, no files) or a check failed: no target is started
      if (gathered.error().error)
        sourcesProblem = gathered.error().stage == pipeline::RunStage::Check ? "sources refused by checks"
                                                                              : "gathering failed";
      std::unique_ptr<pipeline::PipelineResult> result;
      status = FinishRun(line, environment, printer, *gathering, std::move(gathered.error()), record, result);
      facts.error = record.error;
    }
  }
  if (sources || ownSources) {
    if (line.settings.targetParallel > 1 && runs.size() > 1)
      deployAtOnce(runs, shared, line, environment, printer);
    else
      deployInTurn(runs, shared, line, environment, printer);
    status = exitStatusOf(runs, line.settings.plan && line.settings.detailedExitcode);
  }
  printer.Out(closingTable(runs, sourcesProblem), ui::OutKind::Essential);
  printer.Flush();
  facts.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock);
  facts.exitStatus = status;
  if (!writeReports(runs, line, facts, shared.secrets, printer)) return status == 0 ? 1 : status;
  return status;
}

}  // namespace docferry::app
