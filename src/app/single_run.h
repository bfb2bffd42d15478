// One deployment: from the source check to the exit status, for the settings of the command
// line or of one docferry.toml target. The front end wraps it with the report and summary.
// A run to several targets (app/targets_run.h) uses the same steps around sources it gathered
// once: PrepareRun, then its own deploy, then FinishRun.
#pragma once

#include <expected>
#include <memory>

#include "app/options.h"
#include "app/run_record.h"
#include "pipeline/pipeline.h"
#include "ui/printer.h"

namespace docferry::app {

// The record of a run about to start with `settings` (mode, source, endpoint, namespace).
RunRecord StartRecord(const Settings& settings);

// Everything from the source check to the exit status. `result` keeps the run's result alive
// for the summary and the report.
int RunOnce(CommandLine& line, const EnvironmentLookup& environment, ui::Printer& printer, RunRecord& record,
            std::unique_ptr<pipeline::PipelineResult>& result);

// After the password is settled: masks the run's secrets in `printer`, tells the warnings a run
// with these settings deserves (a URL that cannot work, the built-in endpoint, -insecure) and
// builds the run, its defaults applied; notes the namespace and flags in `record`.
std::unique_ptr<pipeline::Pipeline> PrepareRun(const CommandLine& line, ui::Printer& printer, RunRecord& record);

// The exit status of a finished run, its outcome told: a signal (130/143), the error that ended
// it with what to check (1), some uploads, deletions or pulled files that failed (2), or 0.
// Keeps the outcome's result in `result` and `record`.
int FinishRun(const CommandLine& line, const EnvironmentLookup& environment, ui::Printer& printer,
              const pipeline::Pipeline& run, pipeline::RunOutcome outcome, RunRecord& record,
              std::unique_ptr<pipeline::PipelineResult>& result);

}  // namespace docferry::app
