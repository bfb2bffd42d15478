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
  const config::Target* Target = nullptr;
  CommandLine Line;  // the command line as this target's run sees it: its own settings and password
  TargetOutcome Outcome = TargetOutcome::NotStarted;
  RunRecord Record;
  std::unique_ptr<pipeline::PipelineResult> Result;
  int Status = 0;
  std::vector<std::string> Secrets;  // its password and token, masked in every output
  std::vector<std::string> Cells;    // its row of the closing table, from outcome to time, once it ended
  bool PlanChanges = false;          // -plan: its plan would change something
  std::string Reason;                // why it did not succeed, in a few words; empty when it did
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
  if (!line.ServerOptionsGiven.empty()) {
    const std::string& option = line.ServerOptionsGiven.front();
    return fmt::format("{} cannot be used with -target: each target names its server, namespace, user and password "
                       "in {}; drop {}, or drop -target",
                       option, line.Config->Path, option);
  }
  const pipeline::RunMode mode = RequestedMode(line.Settings);
  if (mode == pipeline::RunMode::Watch && selected > 1)
    return "-watch follows one target: select a single one with -target";
  if (mode == pipeline::RunMode::Pull && selected > 1)
    return "-pull writes one namespace's documents into -dir: select a single target with -target";
  if (line.Settings.TargetParallel < 1)
    return fmt::format("-target-parallel must be at least 1, not {}", line.Settings.TargetParallel);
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
  return run.Line.Settings.Ns.empty() ? kDefault : run.Line.Settings.Ns;
}

std::string header(const TargetRun& run) {
  return fmt::format("\n🎯 Target {}: {} · namespace {}\n", run.Target->Name,
                     net::Redacted(run.Line.Settings.Endpoint), namespaceOf(run));
}

TargetOutcome outcomeOf(int status, const RunRecord& record) {
  if (record.Cancelled) return TargetOutcome::Cancelled;
  if (status == 0) return TargetOutcome::Succeeded;
  if (status == 2 && record.Ran && record.Result != nullptr) return TargetOutcome::Partial;  // some uploads failed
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
  const OutcomeCounts counts = CountOutcomes(DocumentsOf(run.Record.Result));
  const pipeline::PipelineResult* result = run.Record.Result;
  std::string compile = "-";
  if (result != nullptr && result->Compile.Requested) compile = result->Compile.Ok ? "ok" : "failed";
  return {std::string(outcomeName(run.Outcome)), std::to_string(counts.Uploaded), std::to_string(counts.Unchanged),
          std::to_string(counts.Failed), compile, testsCell(result), ui::FormatElapsed(run.Record.Duration)};
}

// Why the targets that were not started were not: the sources could not be deployed
// (`sourcesProblem`), a signal, or an earlier target that did not succeed. Empty when nothing
// was to be deployed (a dry run, a tree without sources).
std::string notStartedReason(const std::vector<TargetRun>& runs, const std::string& sourcesProblem) {
  if (!sourcesProblem.empty()) return sourcesProblem;
  if (CancelRequested()) return "cancelled";
  for (const TargetRun& run : runs) {
    if (run.Outcome != TargetOutcome::Succeeded && run.Outcome != TargetOutcome::NotStarted)
      return fmt::format("after {} failed", run.Target->Name);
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
    std::vector<std::string> row = {run.Target->Name};
    if (run.Outcome == TargetOutcome::NotStarted) {
      row.push_back(std::string(outcomeName(run.Outcome)));
      row.insert(row.end(), 6, "-");
      reasons.push_back(notStarted);
    } else {
      row.insert(row.end(), run.Cells.begin(), run.Cells.end());
      reasons.push_back(run.Reason);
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
    if (run.Outcome == TargetOutcome::Cancelled) return run.Status;
    all = all && run.Outcome == TargetOutcome::Succeeded;
    any = any || run.Outcome == TargetOutcome::Succeeded || run.Outcome == TargetOutcome::Partial;
    changes = changes || run.PlanChanges;
  }
  if (CancelRequested()) return CancelExitStatus() != 0 ? CancelExitStatus() : 130;
  if (detailed) return all ? (changes ? 2 : 0) : 1;
  if (all) return 0;
  return any ? 2 : 1;
}

// What a deployment needs besides its target: the sources gathered for all (none: a watch or a
// pull, which reads the folder itself) and every target's secrets, masked in all output.
struct Shared {
  const pipeline::Sources* Sources = nullptr;
  std::vector<std::string> Secrets;
  // -report or -junit: every target's records are kept until they are written. Without them a
  // finished target keeps only its row of the closing table, so a large fleet does not hold
  // every target's records at once.
  bool KeepRecords = false;
};

// One target's deployment, its lines going to `printer`. `progress`: show the run's progress on
// `printer`, which then is the terminal's.
void deploy(TargetRun& run, const Shared& shared, const EnvironmentLookup& environment, ui::Printer& printer,
            bool progress) {
  run.Record = StartRecord(run.Line.Settings);
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<pipeline::Pipeline> deployment = PrepareRun(run.Line, printer, run.Record);
  printer.SetSecrets(shared.Secrets);  // this target's among them
  std::optional<pipeline::RunStage> endedAt;
  std::optional<Error> error;
  if (RequestedMode(run.Line.Settings) == pipeline::RunMode::Watch) {
    run.Status = RunWatchMode(*deployment, printer, run.Record, run.Result);
  } else {
    pipeline::RunOutcome outcome;
    {
      std::optional<ui::StatusTicker> ticker;
      std::optional<ui::StatsLines> stats;
      if (progress) {
        ticker.emplace(printer);
        stats.emplace(printer, run.Line.Settings.Quiet ? std::chrono::milliseconds(0) : run.Line.Settings.StatsInterval);
      }
      outcome = shared.Sources != nullptr ? pipeline::DeployTo(deployment->Config, *shared.Sources, printer)
                                          : deployment->Run(printer);
    }
    endedAt = outcome.Stage;
    error = outcome.Error;
    run.Status = FinishRun(run.Line, environment, printer, *deployment, std::move(outcome), run.Record, run.Result);
  }
  run.Record.Duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  run.Record.ExitStatus = run.Status;
  run.Outcome = outcomeOf(run.Status, run.Record);
  run.Cells = tableCells(run);
  run.PlanChanges = PlanWouldChange(run.Record);
  if (run.Outcome != TargetOutcome::Succeeded)
    run.Reason = TargetReason({run.Record, run.Status, endedAt, error ? &*error : nullptr});
  if (!shared.KeepRecords) {
    run.Record.Result = nullptr;
    run.Result.reset();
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
      own.SetQuiet(line.Settings.Quiet);
      running.Add(run.Target->Name, &own);
      deploy(run, shared, environment, own, false);
      own.Flush();
      running.Remove(&own);
    }
    if (run.Outcome != TargetOutcome::Succeeded) failed = true;
    std::lock_guard lock(writing);
    printer.Out(header(run) + out.str(), ui::OutKind::Essential);
    printer.Flush();
    // Each stream names the target its lines belong to, unless both go to one log (2>&1), where
    // the header above already does.
    if (!err.str().empty()) printer.Err((printer.terminals().Same ? "" : header(run)) + err.str());
    return 0;
  };
  auto stopping = [&] { return CancelRequested() || (failed && !line.Settings.KeepGoing); };
  const size_t workers = std::min(runs.size(), static_cast<size_t>(line.Settings.TargetParallel));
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
    if (run.Outcome == TargetOutcome::Cancelled || CancelRequested()) return;
    if (run.Outcome != TargetOutcome::Succeeded && !line.Settings.KeepGoing) return;
  }
}

// -report and -junit; false when one could not be written.
bool writeReports(const std::vector<TargetRun>& runs, const CommandLine& line, const FleetFacts& facts,
                  const std::vector<std::string>& secrets, ui::Printer& printer) {
  bool written = true;
  if (line.ReportRequested) {
    std::vector<FleetEntry> entries;
    for (const TargetRun& run : runs) {
      entries.push_back(FleetEntry{run.Target->Name, std::string(outcomeName(run.Outcome)),
                                   net::Redacted(run.Line.Settings.Endpoint), namespaceOf(run),
                                   run.Outcome == TargetOutcome::NotStarted ? nullptr : &run.Record});
    }
    if (auto report = WriteReport(line.Settings.ReportPath, BuildFleetReport(entries, facts, kVersion), secrets);
        !report) {
      printer.Err(fmt::format("❌ Error: {}\n", report.error().message()));
      written = false;
    }
  }
  if (line.JunitRequested) {
    std::vector<FleetSuite> suites;
    for (const TargetRun& run : runs)
      suites.push_back(FleetSuite{run.Target->Name, run.Outcome == TargetOutcome::NotStarted ? nullptr : &run.Record});
    if (auto junit = WriteJUnitText(line.Settings.JunitPath, BuildFleetJUnitReport(suites, facts.Duration), secrets);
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
    Result<Settings> settings = SettingsForTarget(args, environment, *line.Config, *target);
    if (!settings) return std::unexpected(settings.error());
    TargetRun run{.Target = target, .Line = line};
    run.Line.Settings = std::move(*settings);
    run.Line.EndpointGiven = true;  // the target names it, or its table chose the built-in one on purpose
    run.Line.PassOnCommandLine = false;
    run.Line.PasswordOrigin = fmt::format("the password of target {} ({})", target->Name,
                                          PasswordSourceOf(*target, *line.Config, environment));
    if (auto password = ResolvePassword(run.Line, run.Line.Settings); !password)
      return Fail(fmt::format("target {}", target->Name), std::move(password.error()));
    run.Secrets = RunSecrets(run.Line.Settings);
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace

int RunTargets(CommandLine& line, const std::vector<std::string>& args, const EnvironmentLookup& environment,
               ui::Printer& printer) {
  if (!line.Config) {
    printer.Err(fmt::format("❌ Error: -target names targets of {}, and there is none in the current folder: write "
                            "one, or name it with -config FILE\n",
                            config::kDefaultFileName));
    return 2;
  }
  if (RequestedSource(line.Settings) == pipeline::SourceKind::None) {  // told once, not per target
    printer.Err("❌ Error: Please specify a source directory (-dir) or a GitLab project (-gitlab-project).\n" +
                line.Usage);
    return 1;
  }
  Result<std::vector<const config::Target*>> selected = SelectTargets(*line.Config, line.Settings.TargetNames);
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
  Shared shared{.KeepRecords = line.ReportRequested || line.JunitRequested};
  if (!line.Settings.GitlabToken.empty()) shared.Secrets.push_back(line.Settings.GitlabToken);
  for (const TargetRun& run : runs) shared.Secrets.insert(shared.Secrets.end(), run.Secrets.begin(), run.Secrets.end());
  printer.SetSecrets(shared.Secrets);
  printer.Err(ignoredVariablesNotice(environment, line.Config->Path));

  FleetFacts facts{.Started = std::chrono::system_clock::now()};
  const auto clock = std::chrono::steady_clock::now();
  // The sources are gathered, named and checked once, whatever the number of targets; a watch
  // or a pull (one target only) reads the folder itself.
  const pipeline::RunMode mode = RequestedMode(line.Settings);
  const bool ownSources = mode == pipeline::RunMode::Watch || mode == pipeline::RunMode::Pull;
  std::optional<pipeline::Sources> sources;
  std::string sourcesProblem;  // why no target could be started, when the sources were the reason
  int status = 0;
  if (!ownSources) {
    RunRecord record = StartRecord(line.Settings);
    // A GitLab source's notes (retries, rate-limit waits) and -trace lines go to standard error.
    auto toErr = [&printer](const std::string& text) { printer.Err(printer.ForErr(text) + "\n"); };
    std::unique_ptr<pipeline::Pipeline> gathering =
        pipeline::NewPipeline(BuildPipelineConfig(line.Settings, NetworkSinks{.Notice = toErr, .Trace = toErr}));
    std::expected<pipeline::Sources, pipeline::RunOutcome> gathered;
    {
      ui::StatusTicker ticker(printer);
      ui::StatsLines stats(printer, line.Settings.Quiet ? std::chrono::milliseconds(0) : line.Settings.StatsInterval);
      gathered = pipeline::GatherSources(gathering->Config, printer);
    }
    if (gathered) {
      sources = std::move(*gathered);
      shared.Sources = &*sources;
    } else {  // nothing to deploy (a dry run, no files) or a check failed: no target is started
      if (gathered.error().Error)
        sourcesProblem = gathered.error().Stage == pipeline::RunStage::Check ? "sources refused by checks"
                                                                              : "gathering failed";
      std::unique_ptr<pipeline::PipelineResult> result;
      status = FinishRun(line, environment, printer, *gathering, std::move(gathered.error()), record, result);
      facts.Error = record.Error;
    }
  }
  if (sources || ownSources) {
    if (line.Settings.TargetParallel > 1 && runs.size() > 1)
      deployAtOnce(runs, shared, line, environment, printer);
    else
      deployInTurn(runs, shared, line, environment, printer);
    status = exitStatusOf(runs, line.Settings.Plan && line.Settings.DetailedExitcode);
  }
  printer.Out(closingTable(runs, sourcesProblem), ui::OutKind::Essential);
  printer.Flush();
  facts.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock);
  facts.ExitStatus = status;
  if (!writeReports(runs, line, facts, shared.Secrets, printer)) return status == 0 ? 1 : status;
  return status;
}

}  // namespace docferry::app
