// The front end's side of watch mode (-watch): the session run in place of a single run
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/options.h"
#include "app/run_record.h"
#include "ui/printer.h"

namespace docferry::app {

// Runs the watch until Ctrl-C, SIGTERM or an error, and fills `record` for the closing summary
// and the report. `result` keeps the session's result alive for them. Returns the exit status.
int RunWatchMode(const pipeline::Pipeline& run, ui::Printer& printer, RunRecord& record,
                 std::unique_ptr<pipeline::PipelineResult>& result);

}  // namespace docferry::app
