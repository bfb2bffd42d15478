/*
 * Takes one run from its settings to an exit status, with messages for the user on the way. The
 * record travels through the steps and is filled as they go, so an early return still leaves its
 * error there for the report. The order matters: the password is settled before the pipeline is
 * built, and the pipeline's result is handed to the caller before the status is decided.
 */
#include "app/single_run.h"

#include <fmt/format.h>

#include <unistd.h>

#include <csignal>

#include "app/credentials.h"
#include "app/first_contact.h"
#include "app/watch_mode.h"
#include "ui/stats_lines.h"
#include "ui/status_ticker.h"
#include "util/cancel.h"

namespace docferry::app {

// The record keeps a pointer to the settings, not a copy, so they must outlive it. The namespace
// and flags noted here are provisional; PrepareRun replaces them.
RunRecord StartRecord(const Settings& settings) {
  RunRecord record;
  record.Started = std::chrono::system_clock::now();
  record.Request = &settings;
  record.Ns = settings.Ns;
  record.CompileFlags = settings.CompileFlags;
  return record;
}

int RunOnce(CommandLine& line, const EnvironmentLookup& environment, ui::Printer& printer, RunRecord& record,
            std::unique_ptr<pipeline::PipelineResult>& result) {
  Settings& settings = line.Settings;
  // Tested before the password, so a missing source is told without waiting for one.
  if (record.sourceKind() == pipeline::SourceKind::None) {
    printer.Err("❌ Error: Please specify a source directory (-dir) or a GitLab project (-gitlab-project).\n" +
                line.Usage);
    record.Error = "no source specified: provide either -dir or -gitlab-project";
    return 1;
  }
  if (auto password = ResolvePassword(line, settings); !password) {
    printer.Err(fmt::format("❌ Error: {}\n", printer.ForErr(password.error().message())));
    record.Error = password.error().message();
    // A cancelled wait also comes back as a password error; this test gives it the signal's status
    // instead of 2.
    if (CancelRequested()) {  // the wait for a password pipe was cut short
      record.Cancelled = true;
      return CancelExitStatus();
    }
    return 2;
  }
  std::unique_ptr<pipeline::Pipeline> run = PrepareRun(line, printer, record);
  // A watch session supplies its own exit status, so FinishRun is not called from here.
  if (record.mode() == pipeline::RunMode::Watch) return RunWatchMode(*run, printer, record, result);
  pipeline::RunOutcome outcome;
  {
    // The block ends the ticker and the statistics before FinishRun prints its closing messages.
    // With Quiet the interval passed is zero.
    ui::StatusTicker ticker(printer);
    ui::StatsLines stats(printer, settings.Quiet ? std::chrono::milliseconds(0) : settings.StatsInterval);
    outcome = run->Run(printer);
  }
  return FinishRun(line, environment, printer, *run, std::move(outcome), record, result);
}

std::unique_ptr<pipeline::Pipeline> PrepareRun(const CommandLine& line, ui::Printer& printer, RunRecord& record) {
  const Settings& settings = line.Settings;
  // Comes before the warnings below, so that the printer already knows the secrets when they are
  // written.
  printer.SetSecrets(RunSecrets(settings));

  // Told before the scan; the run still goes on, and the request to that URL fails in its usual way.
  if (std::optional<std::string> problem = UrlShapeProblem(settings)) printer.Err(fmt::format("⚠️  {}\n", *problem));
  if (std::optional<std::string> notice = BuiltInEndpointNotice(line)) printer.Err(*notice);
  if (settings.Insecure) {
    printer.Err(
        "⚠️  -insecure: server certificates are not checked, so anyone on the network path can read and change "
        "this run's traffic. Use it only with a test server.\n");
  }
  // Notes from the HTTP layer arrive from the upload workers too; the printer serialises them.
  auto toErr = [&printer](const std::string& text) { printer.Err(printer.ForErr(text) + "\n"); };
  // Both sinks hold a reference to the printer, so it must outlive the pipeline that is built with
  // them.
  NetworkSinks sinks{.Notice = toErr, .Trace = toErr};
  pipeline::PipelineConfig config = BuildPipelineConfig(settings, sinks);
  config.DiffColour = ui::Printer::IsSmartTerminal(STDOUT_FILENO);
  if (RequestedMode(settings) == pipeline::RunMode::DryRun && !settings.PrunePatterns.empty())
    printer.Err("⚠️  -dry-run reads nothing from the server, so it cannot tell what -prune would delete: -plan shows "
                "that.\n");
  std::unique_ptr<pipeline::Pipeline> run = pipeline::NewPipeline(std::move(config));
  // The local config has been moved from, so the values are read back from the pipeline's own.
  record.Ns = run->Config.Namespace;
  record.CompileFlags = run->Config.CompileFlags;
  record.Ran = true;
  return run;
}

int FinishRun(const CommandLine& line, const EnvironmentLookup& environment, ui::Printer& printer,
              const pipeline::Pipeline& run, pipeline::RunOutcome outcome, RunRecord& record,
              std::unique_ptr<pipeline::PipelineResult>& result) {
  printer.Flush();
  // The record gets a plain pointer into the caller's result, which must stay alive while the
  // record is read. Both are set before the first return, so cancelled and failed runs keep what
  // they had gathered.
  result = std::move(outcome.Result);
  record.Result = result.get();
  if (outcome.Error) record.Error = outcome.Error->message();

  // Ctrl-C or SIGTERM: the stage that stopped says what it stopped; a signal that came at another
  // moment is named here. The status tells which signal it was.
  const bool stageCancelled = outcome.Ending == pipeline::RunEnding::Cancelled;
  // Cancellation is tested before the error: an interrupted run is not announced as a pipeline
  // error, though its message stays in the record.
  if (CancelRequested() || stageCancelled) {
    record.Cancelled = true;
    if (!stageCancelled)
      printer.Err(fmt::format("\n✋ Cancelled by {}.\n", CancelSignal() == SIGTERM ? "SIGTERM" : "Ctrl-C"));
    // The status can be 0 when a stage reports cancellation and no signal was noted; 130 is 128
    // plus 2, the number of SIGINT.
    return CancelExitStatus() != 0 ? CancelExitStatus() : 130;
  }
  if (outcome.Error) {
    printer.Err(fmt::format("\n💥 Error executing pipeline: {}\n", printer.ForErr(outcome.Error->message())));
    printer.Err(printer.ForErrLines(FirstContactHints(result.get(), *outcome.Error, line, environment,
                                                 run.Config.AtelierClient->BaseURL)));
    return 1;
  }
  // From here on the result is used without a null check, so an outcome without an error must
  // carry one.
  if (!result->FailedUploads.empty())
    printer.Err(fmt::format("\n⚠️  Completed with {} upload error(s).\n", result->FailedUploads.size()));
  if (!result->FailedDeletions.empty())
    printer.Err(fmt::format("\n⚠️  Completed with {} deletion error(s).\n", result->FailedDeletions.size()));
  if (result->PullNotWritten > 0)
    printer.Err(fmt::format("\n⚠️  Completed with {} document(s) not written.\n", result->PullNotWritten));
  // The kinds of failure share one status: three failed uploads and one unwritten document print
  // two lines and return 2.
  if (!result->FailedUploads.empty() || !result->FailedDeletions.empty() || result->PullNotWritten > 0) return 2;
  return 0;
}

}  // namespace docferry::app
