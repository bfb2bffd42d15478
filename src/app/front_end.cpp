/*
 * Takes one invocation from its arguments to an exit status through a chain of early returns.
 * Requests that only print something are answered first, then the report paths are tested, and
 * only then does a run begin. Several targets are handed over to RunTargets as a whole; a single
 * run is timed and recorded here, and that record feeds the summary and both reports. The order of
 * the checks matters, since each one relies on those before it having passed.
 */
#include "app/front_end.h"

#include <fmt/format.h>

#include <unistd.h>

#include <csignal>

#include "app/credentials.h"
#include "app/first_contact.h"
#include "app/junit.h"
#include "app/leftover_arguments.h"
#include "app/report.h"
#include "app/run_record.h"
#include "app/single_run.h"
#include "app/summary.h"
#include "app/target_selection.h"
#include "app/targets_run.h"
#include "app/watch_mode.h"
#include "net/url.h"
#include "ui/stats_lines.h"
#include "ui/status_ticker.h"
#include "util/cancel.h"
#include "util/quote.h"

namespace docferry::app {
namespace {

// How long a second signal lets the run take to reach its report.
constexpr std::chrono::milliseconds kReportGrace{3000};

int ListTargets(const CommandLine& line, const EnvironmentLookup& environment, ui::Printer& printer) {
  // Without a file there is nothing to list, which counts as an option error (2); a file that
  // names no targets is a valid answer and gives 0.
  if (!line.Config) {
    printer.Err(fmt::format("❌ Error: -targets lists the targets of {}, and there is none in the current folder: "
                            "write one, or name it with -config FILE\n",
                            config::kDefaultFileName));
    return 2;
  }
  if (line.Config->Targets.empty()) {
    printer.Out(fmt::format("{} names no targets: add a [targets.NAME] table for each server and namespace\n",
                            line.Config->Path),
                ui::OutKind::Essential);
  } else {
    printer.Out(printer.ForOut(TargetListing(*line.Config, environment)), ui::OutKind::Essential);
  }
  printer.Flush();
  return 0;
}

}  // namespace

int RunFrontEnd(const std::vector<std::string>& args, const EnvironmentLookup& environment, std::ostream& out,
                std::ostream& err, bool smartTerminal, ui::TerminalStreams terminals) {
  ui::Printer printer(out, err, smartTerminal, terminals);
  CommandLine line = ParseCommandLine(args, environment);
  const Settings& settings = line.Settings;
  if (line.Parsed.Status == cli::ParseStatus::HelpRequested) {
    printer.Err(line.Usage);
    return 0;
  }
  if (line.Parsed.Status == cli::ParseStatus::Failed) {
    printer.Err(line.Parsed.Message + "\n" + line.Usage);
    return 2;
  }
  if (std::optional<std::string> leftover = LeftoverArgumentError(line.Parsed)) {
    printer.Err(*leftover + "\n" + line.Usage);
    return 2;
  }
  if (std::optional<std::string> problem = NetworkSettingsProblem(settings)) {
    printer.Err(*problem + "\n");
    return 2;
  }
  printer.SetQuiet(settings.Quiet);
  // Whether a path or a name is a web file is asked everywhere; the answer is the run's.
  kinds::SetWebApps(settings.WebApps);
  // Answered before ConfigProblem is looked at, so a broken docferry.toml does not stop -version.
  if (settings.Version) {
    printer.Out(fmt::format("docferry v{}\n", kVersion), ui::OutKind::Essential);
    printer.Flush();
    return 0;
  }
  if (!line.ConfigProblem.empty()) {
    printer.Err(fmt::format("❌ Error: {}\n", line.ConfigProblem));
    return 2;
  }
  // Comes after the check of the file, whose tables it lists, and before the password check, so
  // targets can be listed without a usable password.
  if (settings.ListTargets) return ListTargets(line, environment, printer);
  // With -target the problem is not raised here: the line goes on to RunTargets, which deals with
  // several targets and their passwords.
  if (!line.PasswordProblem.empty() && settings.TargetNames.empty()) {
    printer.Err(fmt::format("❌ Error: {}\n", line.PasswordProblem));
    return 2;
  }
  const bool wantsReport = line.ReportRequested;
  if (wantsReport) {  // a bad path is told now, not after the uploads
    if (auto writable = CheckReportPath(settings.ReportPath); !writable) {
      printer.Err(fmt::format("❌ Error: {}\n", writable.error().message()));
      return 2;
    }
  }

  if (line.JunitRequested) {
    if (auto writable = CheckJUnitPath(settings.JunitPath); !writable) {
      printer.Err(fmt::format("❌ Error: {}\n", writable.error().message()));
      return 2;
    }
  }

  // Ctrl-C twice in a row still leaves the report asked for.
  if (wantsReport || line.JunitRequested) HoldSecondSignalForReport(kReportGrace);
  // Everything below serves a single run; RunTargets returns the final exit status itself.
  if (!settings.TargetNames.empty()) return RunTargets(line, args, environment, printer);
  RunRecord record = StartRecord(settings);
  // A steady clock measures the duration, so an adjustment of the system time during the run
  // cannot distort it.
  const auto clockStarted = std::chrono::steady_clock::now();
  // Owned by this function rather than by RunOnce, so the result stays alive until the summary and
  // the reports have been made.
  std::unique_ptr<pipeline::PipelineResult> result;
  const int status = DetailedPlanStatus(record, RunOnce(line, environment, printer, record, result));
  record.Duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clockStarted);
  // Stored before the reports are built, so they carry the run's status. A report that cannot be
  // written changes only the value returned, not the record.
  record.ExitStatus = status;

  // The summary goes to standard error and is left out when that is no capable terminal or when
  // the record says nothing ran.
  if (printer.smart() && record.Ran) printer.Err(ClosingSummary(record, !settings.Quiet));
  if (wantsReport) {
    // RunSecrets supplies the texts to mask, since an error message kept in the record could
    // repeat one of them.
    if (auto written = WriteReport(settings.ReportPath, BuildReport(record, kVersion), RunSecrets(settings)); !written) {
      printer.Err(fmt::format("❌ Error: {}\n", written.error().message()));
      return status == 0 ? 1 : status;  // a CI job must not pass without the report it asked for
    }
  }
  if (line.JunitRequested) {
    if (auto written = WriteJUnitReport(settings.JunitPath, record, RunSecrets(settings)); !written) {
      printer.Err(fmt::format("❌ Error: {}\n", written.error().message()));
      // Only a 0 turns into 1: a run cancelled with 130 still returns 130 when its report cannot
      // be written.
      return status == 0 ? 1 : status;
    }
  }
  return status;
}

}  // namespace docferry::app
