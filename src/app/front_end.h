// The front end: reads the options and the environment, answers -version and -help, refuses a
// run without a source, builds the clients and the pipeline, runs once and maps the outcome to
// the exit status; then the closing summary (on a terminal) and the report (-report). main()
// only hands it the process's arguments and streams.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/options.h"
#include "ui/printer.h"

namespace docferry::app {

// Returns the process exit status: 0 success, 1 no source or a failed run, 2 an option error
// or a run with failed uploads, 130/143 a run cancelled by SIGINT/SIGTERM. `smartTerminal`:
// standard error is a terminal that can show a status line. `terminals`: which streams are
// terminals, where text from servers and file names is shown with its controls escaped.
int RunFrontEnd(const std::vector<std::string>& args, const EnvironmentLookup& environment, std::ostream& out,
                std::ostream& err, bool smartTerminal = false, ui::TerminalStreams terminals = {});

}  // namespace docferry::app
